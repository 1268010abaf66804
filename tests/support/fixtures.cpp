/*
 * Sets up test fixtures: a fresh temporary folder, a pseudo-terminal whose near end the code under
 * test finds through a VORK_COM<number> environment variable, and optionally a terminal simulator
 * serving that folder on the far end. The variable is set in each constructor and removed in the
 * destructor, so a second fixture with the same number overwrites it, and whichever is destroyed
 * first removes it. Free helpers build byte vectors, read and write whole files, and count this
 * process's open descriptors to spot leaks.
 */
#include "fixtures.h"

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace vork::testing {

TempDir::TempDir() {
  // mkdtemp rewrites the trailing XXXXXX in place through the writable buffer from data(), so
  // afterwards pattern holds the created folder's path.
  std::string pattern = (std::filesystem::temp_directory_path() / "vork-test-XXXXXX").string();
  // Throwing here means no object exists, so the destructor never tries to remove a folder that
  // was not made.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when the tree is already gone or
  // cannot be fully removed.
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

VirtualSerialPair::VirtualSerialPair(int number) : number_(number) {
  ::setenv(("VORK_COM" + std::to_string(number)).c_str(), pty_.device().c_str(), 1);
}

VirtualSerialPair::~VirtualSerialPair() {
  ::unsetenv(("VORK_COM" + std::to_string(number_)).c_str());
}

void VirtualSerialPair::Send(std::span<const std::byte> bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A short or failed write, for instance while the far end's buffer is full, waits up to 100 ms
    // for room and tries again until every byte is written.
    const ssize_t put = ::write(far_end(), bytes.data() + done, bytes.size() - done);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
    } else {
      pollfd out = {far_end(), POLLOUT, 0};
      ::poll(&out, 1, 100);
    }
  }
}

void VirtualSerialPair::Send(std::initializer_list<int> bytes) const { Send(Bytes(bytes)); }

std::vector<std::byte> VirtualSerialPair::Receive(std::chrono::milliseconds first,
                                                  std::chrono::milliseconds settle) const {
  std::vector<std::byte> got;
  // The first poll waits up to `first`; after any data it waits only `settle`, so with 1000 ms and
  // 50 ms the call returns 50 ms after the last chunk.
  auto wait = first;
  for (;;) {
    pollfd in = {far_end(), POLLIN, 0};
    // A timeout or poll error returns what was gathered so far, which is empty if nothing came
    // within `first`.
    if (::poll(&in, 1, static_cast<int>(wait.count())) <= 0) return got;
    std::byte buffer[4096];
    const ssize_t n = ::read(far_end(), buffer, sizeof buffer);
    // A read error or hang-up also ends the collection.
    if (n <= 0) return got;
    got.insert(got.end(), buffer, buffer + n);
    wait = settle;
  }
}

SimulatedTerminal::SimulatedTerminal(int number, termsim::AnswerCompression compression,
                                     bool in_order, std::chrono::milliseconds service_time)
    : number_(number), simulator_({root_.path(), compression, {}, in_order, service_time}) {
  ::setenv(("VORK_COM" + std::to_string(number)).c_str(), pty_.device().c_str(), 1);
  simulator_.Start(pty_.TakeFarEnd());
}

SimulatedTerminal::~SimulatedTerminal() {
  // Stopping first keeps the simulator from touching the folder or the line while members are torn
  // down.
  simulator_.Stop();
  ::unsetenv(("VORK_COM" + std::to_string(number_)).c_str());
}

std::vector<int> SimulatedTerminal::Codes() const {
  std::vector<int> codes;
  for (const auto& request : simulator_.Requests()) codes.push_back(request.code);
  return codes;
}

std::vector<std::byte> Bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  // The cast keeps the low 8 bits, so 256 becomes 0 and -1 becomes 0xFF.
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

std::vector<std::byte> RandomBytes(std::size_t count, unsigned seed) {
  // std::mt19937's output is fixed by the standard, so a seed gives the same bytes on any library;
  // each byte is the low 8 bits of one draw.
  std::mt19937 random(seed);
  std::vector<std::byte> out(count);
  for (auto& b : out) b = static_cast<std::byte>(random() & 0xFF);
  return out;
}

void WriteFile(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::byte> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses stop the declaration being read as a function; a missing file gives an
  // empty vector.
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> out(chars.size());
  // The guard avoids passing a possibly null data() of an empty vector to memcpy.
  if (!chars.empty()) std::memcpy(out.data(), chars.data(), chars.size());
  return out;
}

std::size_t OpenDescriptorCount() {
  std::size_t count = 0;
  // The count includes the descriptor the iterator holds open while listing, so compare counts
  // with each other rather than with a fixed number.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

}  // namespace vork::testing
