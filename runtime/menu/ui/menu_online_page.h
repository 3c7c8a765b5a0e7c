// The Online tab: the course-server account's status badge, the player's
// profile, the account actions (load a configuration file, open the
// server's account page) and the editable configuration rows (domain, and
// the token hidden until its row is activated). The rows edit the menu's
// copy of the configuration, committed by tarvo_menu_check once no row is
// being edited. Drawing thread only.
//
// With QUINTREL_MENU_DUMP set the badge logs a row "Status" with its title
// (page "##online"); text rows log as text fields do (page "field", a
// masked one as "***").
#pragma once

// The tab: the aligned page "##online" with the rows below.
void menu_online_tab();
// The page's rows, into the aligned page "##online" begun by the caller.
void online_page_draw();
// The status badge, the profile and the account actions.
void online_page_account();
// Hides the values revealed since the menu opened (the menu closed).
void online_page_hide_values();
