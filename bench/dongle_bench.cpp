// The dongle's framing: one Modbus request framed and enciphered, one reply deciphered and
// handed out in the two pieces the Modbus transporter asks for.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "dongle/aes_cipher.h"
#include "dongle/sungrow_conn.h"
#include "memory_conn.h"

namespace inverter::bench {
namespace {

constexpr std::array<std::uint8_t, 16> kKey = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                               0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00};

// Read Input Registers, address 5000, 24 registers: the largest read of a scrape.
constexpr std::array<std::uint8_t, 12> kRequest = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06,
                                                   0x01, 0x04, 0x13, 0x88, 0x00, 0x18};

std::unique_ptr<dongle::AesCipher> Cipher() {
  auto c = dongle::AesCipher::New(kKey);
  if (!c.ok()) std::abort();
  return std::move(*c);
}

// The dongle's reply frame to kRequest: 57 message bytes enciphered in 64.
std::vector<std::uint8_t> ReplyFrame() {
  std::vector<std::uint8_t> msg = {0x68, 0x68, 0x00, 0x00, 0x00, 51, 0x01, 0x04, 48};
  for (int i = 0; i < 48; ++i) msg.push_back(static_cast<std::uint8_t>(i));
  const std::size_t pad = 16 - msg.size() % 16;
  std::vector<std::uint8_t> frame = {0x01, 0x00, static_cast<std::uint8_t>(msg.size()), static_cast<std::uint8_t>(pad)};
  frame.insert(frame.end(), msg.begin(), msg.end());
  frame.insert(frame.end(), pad, 0xFF);
  if (Cipher()->Encrypt(std::span(frame).subspan(4))) std::abort();
  return frame;
}

void BM_SungrowConnWrite(benchmark::State& state) {
  auto mem = std::make_shared<MemoryConn>();
  dongle::sungrowConn conn(mem, Cipher());
  for (auto _ : state) {
    net::IoResult r = conn.Write(kRequest);
    benchmark::DoNotOptimize(r.n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(mem->written()));
}
BENCHMARK(BM_SungrowConnWrite);

void BM_SungrowConnRead(benchmark::State& state) {
  dongle::sungrowConn conn(std::make_shared<MemoryConn>(ReplyFrame()), Cipher());
  std::array<std::uint8_t, 7> header;
  std::array<std::uint8_t, 50> rest;
  for (auto _ : state) {
    if (net::ReadFull(conn, header).err || net::ReadFull(conn, rest).err) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(rest.data());
  }
}
BENCHMARK(BM_SungrowConnRead);

}  // namespace
}  // namespace inverter::bench
