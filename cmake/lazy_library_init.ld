/* Start-up work of linked libraries that they do again, by themselves, on first use,
 * so it need not cost every launch: OpenSSL's CPU feature probe (its first
 * OPENSSL_init_crypto runs it) and nettle's choice of CPU-specific routines (each of
 * them makes the choice on its first call). Both probe the CPU with cpuid, which a
 * virtual machine traps, and fault in pages the warm path never uses otherwise.
 * Added to the default linker script (INSERT), so nothing else of it changes. */
SECTIONS
{
  /DISCARD/ : {
    *libcrypto.a:*x86_64cpuid.o(.init)
    *libnettle.a:fat-x86_64.o(.init_array .init_array.*)
  }
}
INSERT BEFORE .init;
