/* The three registration tables, each bounded by one null entry at each end.
 * Added to the default linker script, before .fini_array: the system linker
 * keeps them in the part made read-only after relocation; lld (which the test
 * programs link with) puts them just ahead of that part, as it refuses other
 * sections amid it. */
SECTIONS
{
  hle_bindings : {
    . = ALIGN(8);
    PROVIDE_HIDDEN(__start_hle_bindings = .);
    QUAD(0) QUAD(0) KEEP(*(hle_bindings)) QUAD(0) QUAD(0)
    PROVIDE_HIDDEN(__stop_hle_bindings = .);
  }
  svc_bindings : {
    . = ALIGN(8);
    PROVIDE_HIDDEN(__start_svc_bindings = .);
    QUAD(0) QUAD(0) KEEP(*(svc_bindings)) QUAD(0) QUAD(0)
    PROVIDE_HIDDEN(__stop_svc_bindings = .);
  }
  reset_hooks : {
    . = ALIGN(8);
    PROVIDE_HIDDEN(__start_reset_hooks = .);
    QUAD(0) KEEP(*(SORT_BY_INIT_PRIORITY(reset_hooks.*))) QUAD(0)
    PROVIDE_HIDDEN(__stop_reset_hooks = .);
  }
}
INSERT BEFORE .fini_array;
