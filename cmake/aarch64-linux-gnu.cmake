# Cross-builds for Linux ARM64 on an x86-64 Debian machine with the arm64 packages of
# scripts/install-deps.sh: Debian's cross compiler, and the arm64 copies of the static
# libraries, which multiarch keeps in /usr/lib/aarch64-linux-gnu where this compiler
# looks first. Tests and test discovery run the built programs under qemu-user
# explicitly, so no binfmt registration is needed. The programs load the C library of
# Debian's libc6:arm64 (/lib/aarch64-linux-gnu) with its own loader: "-L /". The
# cross compiler's copy under /usr/aarch64-linux-gnu is a different build of the same
# version, and its loader with the multiarch libc.so.6 (which the loader finds through
# ld.so.cache) hangs the first pthread_create.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /)
