// Helpers for tests that use smart cards: the tests' own pcscd (started by the CTest fixture
// "pcscd", see pcscd.sh), its virtual readers and virtual cards (zyb_vcard) that a test plugs in
// and takes out.
//
//   pcsctest::use_test_pcscd();                   // before the first PC/SC call of the process
//   pcsctest::VirtualCard card(events_file);      // a card in kCardReader
//   ASSERT_TRUE(card.wait_inserted());
//   ... PC/SC calls on pcsctest::kCardReader ...
//   card.unplug();                                // taken out (also by the destructor)
#pragma once

#include <PCSC/winscard.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace pcsctest {

// The readers of the tests' pcscd: the first takes virtual cards, the second never has one.
inline constexpr const char kCardReader[] = "Zyb Virtual PCD 00 00";
inline constexpr const char kEmptyReader[] = "Zyb Virtual PCD 00 01";

// Folder of the tests' pcscd (TEST_WORK_DIR/pcscd).
inline std::string pcscd_dir() {
  const char *base = getenv("TEST_WORK_DIR");
  return std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pcscd";
}

// Points this process's pcsc-lite client at the tests' pcscd, unless PCSCLITE_CSOCK_NAME names a
// daemon already. pcsc-lite reads the variable at the first call of the process.
inline void use_test_pcscd() { setenv("PCSCLITE_CSOCK_NAME", (pcscd_dir() + "/run/pcscd.comm").c_str(), 0); }

// TCP port of kCardReader (0 when the daemon was not started).
inline int card_reader_port() {
  std::ifstream in(pcscd_dir() + "/port");
  int port = 0;
  in >> port;
  return port;
}

// Whether `reader` reports a card within `seconds` (present) or none (!present). Each wait lasts
// until a change or the end of the whole time: a wait that timed out just as the daemon reported a
// change makes pcscd log "Can't remove client" at random.
inline bool wait_for_card(const char *reader, bool present, int seconds = 30) {
  SCARDCONTEXT context;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
  SCARD_READERSTATE state = {};
  state.szReader = reader;
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  bool reached = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (auto now = std::chrono::steady_clock::now(); !reached && now < end; now = std::chrono::steady_clock::now()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    LONG rv = SCardGetStatusChange(context, static_cast<DWORD>(left > 0 ? left : 1), &state, 1);
    if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT) break;
    const bool has_card = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
    reached = has_card == present;
    state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
  }
  SCardReleaseContext(context);
  return reached;
}

// A virtual card (zyb_vcard) in kCardReader while the object lives; its events (controls and
// commands the reader sent it) are kept in a file, one a line.
class VirtualCard {
 public:
  explicit VirtualCard(std::string events_file, std::string atr_hex = "") : events_(std::move(events_file)) {
    std::ofstream(events_).flush();
    const std::string port = std::to_string(card_reader_port());
    std::vector<std::string> args = {ZYB_VCARD, port, events_};
    if (!atr_hex.empty()) args.push_back(atr_hex);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, ZYB_VCARD, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~VirtualCard() { unplug(); }
  VirtualCard(const VirtualCard &) = delete;
  VirtualCard &operator=(const VirtualCard &) = delete;

  bool started() const { return pid_ > 0; }
  bool wait_inserted() const { return started() && wait_for_card(kCardReader, true); }

  // Takes the card out: the program ends, its connection closes, the reader reports no card.
  bool unplug() {
    if (pid_ <= 0) return true;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return wait_for_card(kCardReader, false);
  }

  // The events so far, one entry a line ("on", "off", "reset", "apdu <HEX>").
  std::vector<std::string> events() const {
    std::ifstream in(events_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Whether `event` turns up among the events within `seconds` (controls that the reader sends
  // without waiting for an answer reach the card a little later).
  bool wait_for_event(const std::string &event, int seconds = 10) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      for (const std::string &e : events())
        if (e == event) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Forgets the events so far.
  void clear_events() const { std::ofstream(events_, std::ios::trunc).flush(); }

 private:
  std::string events_;
  pid_t pid_ = -1;
};

}  // namespace pcsctest
