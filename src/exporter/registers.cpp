/*
 * Each decoder checks the length, joins the bytes into one or two 16-bit words and returns them as
 * a double, or an error when the bytes are too few or hold a raw value it refuses. The table ties
 * a decoder and a scale to each register number, and Register::read runs the two in that order.
 * Decoders ending in "req" refuse one raw value, while those ending in "opt" pass every value on.
 */
#include "exporter/registers.h"

namespace inverter::exporter {

// frequency2 wraps this value, and readRegs then falls back to the previous reading; any other
// decoder error ends the scrape.
const Error errSkippableRead = Error::New("skippable misread");

namespace {

Error TooShort(const char* decoder, std::size_t need, std::size_t got) {
  return Errorf("{}: need {} bytes, got {}", decoder, need, got);
}

// The caller must already have checked that at + 1 lies inside the span. Bytes 0x13 0x88 give
// 0x1388, which is 5000.
std::uint16_t Word(RegisterBytes b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }

// Low word first, each word big-endian.
std::uint32_t DoubleWord(RegisterBytes b) { return static_cast<std::uint32_t>(Word(b, 2)) << 16 | Word(b, 0); }

}  // namespace

// 0xFFFF is passed on as 65535, where u16req would return an error and so fail the scrape.
Result<double> u16opt(RegisterBytes b) {
  if (b.size() < 2) return TooShort("u16opt", 2, b.size());
  return static_cast<double>(Word(b, 0));
}

Result<double> u16req(RegisterBytes b) {
  if (b.size() < 2) return TooShort("u16req", 2, b.size());
  std::uint16_t v = Word(b, 0);
  if (v == 0xFFFF) return Errorf("likely misread: u16req read {}", v);
  return static_cast<double>(v);
}

// The cast reads the word as two's complement: 0xFC18 becomes -1000, which the power_factor entry
// scales to -1.
Result<double> s16opt(RegisterBytes b) {
  if (b.size() < 2) return TooShort("s16opt", 2, b.size());
  return static_cast<double>(static_cast<std::int16_t>(Word(b, 0)));
}

// Bytes 00 01 00 02 hold low word 1 and high word 2, so the result is 2 * 65536 + 1 = 131073. A
// double holds every 32-bit integer exactly.
Result<double> u32req(RegisterBytes b) {
  if (b.size() < 4) return TooShort("u32req", 4, b.size());
  std::uint32_t v = DoubleWord(b);
  if (v == 0xFFFFFFFF) return Errorf("likely misread: u32req read {}", v);
  return static_cast<double>(v);
}

Result<double> s32opt(RegisterBytes b) {
  if (b.size() < 4) return TooShort("s32opt", 4, b.size());
  return static_cast<double>(static_cast<std::int32_t>(DoubleWord(b)));
}

Result<double> s32req(RegisterBytes b) {
  if (b.size() < 4) return TooShort("s32req", 4, b.size());
  auto v = static_cast<std::int32_t>(DoubleWord(b));
  // Only the largest positive value is refused; all ones decodes to -1 and is a valid reading.
  if (v == 0x7FFFFFFF) return Errorf("likely misread: s32req read {}", v);
  return static_cast<double>(v);
}

Result<double> frequency2(RegisterBytes b) {
  if (b.size() < 2) return TooShort("frequency2", 2, b.size());
  std::uint16_t v = Word(b, 0);
  // This error does not wrap errSkippableRead, so it fails the scrape, unlike the low readings
  // below.
  if (v == 0xFFFF) return Errorf("likely misread: frequency_2 read {}", v);
  // The inverter reports 0..100 while the second frequency is not measured; such a reading is
  // dropped in favour of the last good one rather than failing the whole scrape.
  if (v <= 100) return Error::Wrap(fmt::format("{}: frequency_2 is {}", errSkippableRead, v), errSkippableRead);
  return static_cast<double>(v);
}

// Scaling comes after decoding, so the misread checks compare raw register values and not scaled
// ones.
Result<double> Register::read(RegisterBytes b) const {
  Result<double> v = conv(b);
  if (!v.ok()) return v.error();
  return *v * mult;
}

std::string registerHelp(std::uint16_t number, const Register& reg) {
  return fmt::format("addr: {}, unit: {}", number, reg.unit);
}

// An entry is read only if its number falls inside one of the ranges in scrape.h, and a 32-bit
// entry needs the following register there too. For example, 5148 is covered by the range with
// start 5143 and quantity 6, which spans 5144 to 5149.
const std::map<std::uint16_t, Register> sungrowInputRegs = {
    {5001, {"nominal_power", u16req, 0.1, "kW"}},
    {5003, {"daily_power_yield", u16req, 0.1, "kWh"}},
    {5004, {"total_power_yield", u32req, 1, "kWh"}},
    {5006, {"total_running_time", u32req, 1, "h"}},
    {5008, {"internal_temperature", u16req, 0.1, "\u00b0C"}},
    {5011, {"pv1_potential", u16req, 0.1, "V"}},
    {5012, {"pv1_current", u16req, 0.1, "A"}},
    {5013, {"pv2_potential", u16req, 0.1, "V"}},
    {5014, {"pv2_current", u16req, 0.1, "A"}},
    {5015, {"pv3_potential", u16opt, 0.1, "V"}},
    {5016, {"pv3_current", u16opt, 0.1, "A"}},
    {5017, {"total_dc_power", u32req, 1, "W"}},
    {5019, {"phase_a_potential", u16req, 0.1, "V"}},
    {5020, {"phase_b_potential", u16opt, 0.1, "V"}},
    {5021, {"phase_c_potential", u16opt, 0.1, "V"}},
    {5022, {"phase_a_current", u16req, 0.1, "A"}},
    {5023, {"phase_b_current", u16opt, 0.1, "A"}},
    {5024, {"phase_c_current", u16opt, 0.1, "A"}},
    {5031, {"output_real_power", u32req, 1, "VA"}},
    {5033, {"output_reactive_power", s32opt, 1, "VAr"}},
    {5035, {"power_factor", s16opt, 0.001, ""}},
    {5036, {"frequency", u16req, 0.1, "Hz"}},
    {5049, {"nominal_reactive_power", s16opt, 0.1, "kVA"}},
    {5083, {"meter_power", s32req, 1, "W"}},
    {5085, {"meter_a_phase_power", s32opt, 1, "W"}},
    {5087, {"meter_b_phase_power", s32opt, 1, "W"}},
    {5089, {"meter_c_phase_power", s32opt, 1, "W"}},
    {5091, {"usage_power", s32req, 1, "W"}},
    {5093, {"daily_export_energy", u32req, 0.1, "kWh"}},
    {5095, {"total_export_energy", u32req, 0.1, "kWh"}},
    {5097, {"daily_import_energy", u32req, 0.1, "kWh"}},
    {5099, {"total_import_energy", u32req, 0.1, "kWh"}},
    {5113, {"daily_running_time", u16req, 1, "m"}},
    {5144, {"total_power_yield_2", u32req, 0.1, "kWh"}},
    {5148, {"frequency_2", frequency2, 0.01, "Hz"}},
};

}  // namespace inverter::exporter
