// The command-line tool on the line: `vork get` and `vork put` of one large
// file against QMT_CopyFile of the same file, and a tree of small files each
// way, with the exchanges the terminal received per file.
//
// Every transfer runs on a fresh in-process line simulator with the terminal
// simulator on device B (its log of requests counts the exchanges). The tool
// runs as a child process on device A, timed from its start to its end (its
// start-up probe and listing included); QMT_CopyFile runs in this process,
// timed around the calls. Every file that arrives is compared byte for byte.
//
// Threads: one caller. Blocking: for the length of the transfers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vork::bench {

struct CliPlan {
  std::uint64_t big_bytes = 1u << 20;
  int tree_files = 200;  // of 1 to 4 KiB, in a few folders
  int baud = 115200;
};

// Runs the plan below `work` with the tool at `vork`; the markdown report
// goes to `report`. False when a transfer failed or a file arrived
// different; never throws for a failed transfer.
bool RunCliBench(const std::filesystem::path& vork, const std::filesystem::path& work,
                 const CliPlan& plan, std::string& report);

}  // namespace vork::bench

namespace vork::bench {

// vork mount on the line: cp of the large file out of the mount and into it
// against vork get and vork put of the same file, and ls -l of a folder of
// `tree_files` files with the exchanges it made (first on a fresh mount,
// then again from what the mount keeps). The mount runs in the foreground
// as a child process; cp and ls are timed from their start to their end, on
// a mount that is already up.
bool RunMountBench(const std::filesystem::path& vork, const std::filesystem::path& work,
                   const CliPlan& plan, std::string& report);

}  // namespace vork::bench
