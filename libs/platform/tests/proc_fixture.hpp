// Builds /proc-like trees for the reader: one folder per process with the
// files the kernel would show.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace platform_test {

struct FakeProcess {
  int pid = 0;
  std::string comm;
  int uid = 1000;
  std::vector<std::string> argv;                 // empty: an empty cmdline
  std::string exe;                               // target of the exe link; empty: none
  std::vector<std::string> environ;              // NAME=value entries
  std::string flatpak_info;                      // content of <root>/.flatpak-info; empty: none
  std::vector<std::pair<int, std::string>> fds;  // descriptor -> link target
};

inline void add_process(const std::filesystem::path& proc_root, const FakeProcess& p) {
  const auto dir = proc_root / std::to_string(p.pid);
  std::filesystem::create_directories(dir / "fd");
  write_file(dir / "status", "Name:\t" + p.comm + "\nUmask:\t0022\nState:\tS (sleeping)\nPid:\t" +
                                 std::to_string(p.pid) + "\nUid:\t" + std::to_string(p.uid) + "\t" +
                                 std::to_string(p.uid) + "\t" + std::to_string(p.uid) + "\t" + std::to_string(p.uid) +
                                 "\n");
  write_file(dir / "comm", p.comm + "\n");
  std::string cmdline;
  for (const auto& arg : p.argv) cmdline += arg + std::string(1, '\0');
  write_file(dir / "cmdline", cmdline);
  std::string env;
  for (const auto& entry : p.environ) env += entry + std::string(1, '\0');
  write_file(dir / "environ", env);
  if (!p.exe.empty()) std::filesystem::create_symlink(p.exe, dir / "exe");
  std::filesystem::create_directories(dir / "rootfs");
  std::filesystem::create_directory_symlink(dir / "rootfs", dir / "root");
  if (!p.flatpak_info.empty()) write_file(dir / "rootfs" / ".flatpak-info", p.flatpak_info);
  for (const auto& [fd, target] : p.fds) std::filesystem::create_symlink(target, dir / "fd" / std::to_string(fd));
}

}  // namespace platform_test
