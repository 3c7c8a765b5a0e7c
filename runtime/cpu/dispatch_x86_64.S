/* rt_dispatch (GuestContext* ctx in %rdi): runs the host function of the
 * guest address in ctx->pc as a tail jump, so that function returns straight
 * to the caller of rt_dispatch and no frame of the dispatcher stays on the
 * host stack.
 *
 * A hit in the calling thread's dispatch cache is resolved here: one load of
 * the cache slot, a compare and an indirect jump. Everything else goes to
 * rt_dispatch_resolve, which answers the host function to jump to (or never
 * returns). */
#define CTX_PC 0x108

    .text
    .globl rt_dispatch
    .type rt_dispatch, @function
    .p2align 4
rt_dispatch:
    .cfi_startproc
    endbr64
    movq CTX_PC(%rdi), %rax
    leal 0(,%rax,4), %ecx            /* ((pc >> 2) & 0xFFF) * 16 */
    andl $0xFFF0, %ecx
    addq rt_dispatch_cache@gottpoff(%rip), %rcx
    cmpq %fs:(%rcx), %rax
    jne 1f
    movq %fs:8(%rcx), %rcx
    testq %rcx, %rcx                 /* an empty slot never hits, even for pc 0 */
    jz 1f
    jmp *%rcx
1:
    pushq %rdi
    .cfi_adjust_cfa_offset 8
    call rt_dispatch_resolve
    popq %rdi
    .cfi_adjust_cfa_offset -8
    jmp *%rax
    .cfi_endproc
    .size rt_dispatch, .-rt_dispatch

    .section .note.GNU-stack, "", @progbits
