// The Mods tab: the player's installed mods (mods/usermods.h) with a detail
// view for switching one on or off, ordering and removing it, and the
// mod-hosting service's browser (mods/mod_hosting.h) with search, sort,
// category, a detail view with screenshots and the install button. Mods load
// when the game boots, so the page asks for a restart once the active set
// changed. Drawn from the menu's rows on the drawing thread; every mod's data
// is a copy from the mods room's locked accessors.
//
// Names, makers and categories come from outside: rows that show them take
// their GUI ids from the mod's number and draw the text as it stands.
//
// With QUINTREL_MENU_DUMP set, section titles log a row line with the page
// "section", and each screenshot attached to a row one with the page
// "picture" ("<mod id>:<index>" and "WxH", "loading" or "failed").
#pragma once

#include <cstddef>

#include "mods/mod_hosting.h"

// Once per process (the first draw calls it): QUINTREL_MODS_PAGE (0
// installed, 1 the service), QUINTREL_MODS_MOD (an installed mod's index)
// and QUINTREL_MODS_GB (a site mod id) open the page there; RAVOVE_GB_INSTALL
// ("<site id>:<file index>" items, comma-separated) installs each in turn on
// a thread of its own, turned on unless RAVOVE_GB_INSTALL_OFF is set, and
// writes one "[gamebanana] test install" line per item and a closing line.
void mods_page_init();
// The tab's rows, into the current window.
void mods_page_draw();
// The tab bar's page: the rows page "##mods" around mods_page_draw, without
// the reset row.
void mods_page_tab();
// The mod's details as the page describes it (name, submitter, counts, tags,
// screenshots, category, licence, description), each part only while it fits.
void mods_details_text(const ModSiteMod& mod, char* out, size_t size);
