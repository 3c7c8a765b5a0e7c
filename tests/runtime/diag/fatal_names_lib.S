/* A small shared library for naming host addresses: two functions, the second
 * more than 0x100000 bytes after the first. */
    .text
    .globl names_lib_low
    .type names_lib_low, @function
names_lib_low:
    ret
    .fill 0x100,1,0xcc
    .globl names_lib_a
    .type names_lib_a, @function
names_lib_a:
    ret
    .fill 0x101000,1,0xcc
    .globl names_lib_b
    .type names_lib_b, @function
names_lib_b:
    ret
    .fill 0x100,1,0xcc
    .section .note.GNU-stack,"",@progbits
