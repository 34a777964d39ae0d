// Records for the tests: a handle that frees a record with its values, the worked example of
// a data payload (a record of four values with its 31 bytes), and the raw data frame that the
// data-line tests send. Header-only, so that it binds
// to whichever build of the library (shared or static) the test program links.
#pragma once

#include <cstdint>
#include <memory>

#include "quv/data.h"
#include "quv/network.h"
#include "support/loopback.h"

namespace quv::test {

struct RecordDeleter {
  void operator()(QuvData *data) const { free_data(data, 1); }
};
using Record = std::unique_ptr<QuvData, RecordDeleter>;

inline Record make_record(std::int32_t count, const char *types, int allocate = 1) {
  return Record(new_data(count, types, allocate));
}

inline constexpr const char *kWorkedExampleTypes = "integer,dreal,short,char";

// Time 2.0, validity 0.5, integer 42, dreal 1.5, short -2, char x.
inline Record worked_example_record() {
  Record data = make_record(4, kWorkedExampleTypes);
  set_time(data.get(), 2.0);
  set_validity(data.get(), 0.5);
  set_integer(data.get(), 0, 42);
  set_dreal(data.get(), 1, 1.5);
  const std::int16_t minus_two = -2;
  set_value(data.get(), 2, &minus_two);
  const char x = 'x';
  set_value(data.get(), 3, &x);
  return data;
}

inline const Bytes kWorkedExamplePayload = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40,  // time
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0x3F,  // validity
    0x2A, 0x00, 0x00, 0x00,                          // 42
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F,  // 1.5
    0xFE, 0xFF,                                      // -2
    0x78};                                           // x

// A data frame of a record "integer,dreal" as it goes on the wire: header (length 36, type 3),
// time, validity, the integer value and the dreal value * 0.5, the record a scripted peer
// sends to a data line made from that type list.
inline Bytes data_frame(double time, std::int32_t value, double validity = 0.0) {
  return concat({le32({36, FRAME_DATA}), le_double(time), le_double(validity), le32({value}),
                 le_double(value * 0.5)});
}

}  // namespace quv::test
