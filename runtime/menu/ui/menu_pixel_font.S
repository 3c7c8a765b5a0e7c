// The pixel font (Press Start 2P) as bytes of the program: the build puts the
// file's path in CORVALE_PIXEL_FONT (an empty file when it had none).
    .section .rodata
    .balign 16
    .global menu_pixel_font_data
    .global menu_pixel_font_end
menu_pixel_font_data:
    .incbin CORVALE_PIXEL_FONT
menu_pixel_font_end:
    .section .note.GNU-stack,"",@progbits
