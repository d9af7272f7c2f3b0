// The Modbus TCP packager: the request ADU built, and the reply checked and unwrapped.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "modbus/client.h"
#include "modbus/modbus.h"
#include "modbus/tcpclient.h"

namespace inverter::bench {
namespace {

modbus::ProtocolDataUnit Request() { return {modbus::FuncCodeReadInputRegisters, modbus::dataBlock({5000, 24})}; }

// The reply to the first request a fresh packager encodes: 24 registers.
modbus::SharedBytes Reply(const modbus::SharedBytes& request) {
  // The reply must echo the request's transaction and protocol identifiers, its first four bytes.
  std::vector<std::uint8_t> adu(request.begin(), request.begin() + 4);
  // The length field counts what follows it: unit 1, function 1, byte count 1 and 48 data bytes
  // make 51. The 48 is 24 registers of two bytes, and the whole ADU is 6 + 51 = 57 bytes.
  adu.insert(adu.end(), {0x00, 51, 0x01, 0x04, 48});
  for (int i = 0; i < 48; ++i) adu.push_back(static_cast<std::uint8_t>(i));
  return modbus::SharedBytes::Copy(adu);
}

void BM_PackagerEncode(benchmark::State& state) {
  modbus::tcpPackager p;
  p.SlaveId = 1;
  const modbus::ProtocolDataUnit pdu = Request();
  for (auto _ : state) {
    auto adu = p.Encode(pdu);
    benchmark::DoNotOptimize(adu->data());
  }
}
BENCHMARK(BM_PackagerEncode);

void BM_PackagerVerify(benchmark::State& state) {
  modbus::tcpPackager p;
  // Matches the unit byte 0x01 that Reply writes.
  p.SlaveId = 1;
  const modbus::SharedBytes request = *p.Encode(Request());
  // Built from this very request, so the headers agree and the loop times the accepting path; a
  // rejection aborts the run.
  const modbus::SharedBytes reply = Reply(request);
  for (auto _ : state) {
    Error e = p.Verify(request, reply);
    if (e) std::abort();
  }
}
BENCHMARK(BM_PackagerVerify);

void BM_PackagerDecode(benchmark::State& state) {
  modbus::tcpPackager p;
  p.SlaveId = 1;
  // The request is needed only for its header bytes, and both are built outside the timed loop.
  const modbus::SharedBytes reply = Reply(*p.Encode(Request()));
  for (auto _ : state) {
    auto pdu = p.Decode(reply);
    benchmark::DoNotOptimize(pdu->Data.data());
  }
}
BENCHMARK(BM_PackagerDecode);

}  // namespace
}  // namespace inverter::bench
