#pragma once
// The bundle: a read-only file tree compiled into the launcher (the Python package
// remote_desktop and the web client it serves). The build generates the table
// from the repository's bundle/ directory.
#include <span>
#include <string_view>

struct BundleFile {
  std::string_view path;  // relative to the bundle root, "/"-separated
  std::string_view data;
};

// Files only, sorted bytewise by path; directories are implied by the paths.
using BundleTree = std::span<const BundleFile>;

// The compiled-in tree.
BundleTree embeddedBundle();
