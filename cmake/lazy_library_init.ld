/* Start-up work of linked libraries that they do again, by themselves, on first use,
 * so it need not cost every launch: OpenSSL's CPU feature probe (its first
 * OPENSSL_init_crypto runs it) and nettle's choice of CPU-specific routines (each of
 * them makes the choice on its first call). On x86-64 both probe the CPU with cpuid,
 * which a virtual machine traps; on ARM64 OpenSSL also tries instructions under a
 * SIGILL handler. Either way they fault in pages the warm path never uses otherwise.
 * The object names differ by architecture; a pattern that names another
 * architecture's object matches nothing.
 * Added to the default linker script (INSERT), so nothing else of it changes. */
SECTIONS
{
  /DISCARD/ : {
    *libcrypto.a:*x86_64cpuid.o(.init)
    *libnettle.a:fat-x86_64.o(.init_array .init_array.*)
    *libcrypto.a:*armcap.o(.init_array .init_array.*)
    *libnettle.a:fat-arm64.o(.init_array .init_array.*)
  }
}
INSERT BEFORE .init;
