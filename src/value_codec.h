// The value block of a data payload: how a record's values are laid out on the wire, and the
// copies between a record's value buffers, a payload and another record. No state and no
// locks: the functions work on the record and the bytes they are given, on the caller's thread.
//
// A record's values live in buffers of their own (QuvData::values, one pointer per value), so
// every copy goes value by value. What makes one cheap is knowing the sizes before the copy
// starts: a record whose values all share one size (the usual all-dreal record) is found in a
// single compare-only pass over its types and copied with that size fixed, without a lookup
// or a branch per value; any other record takes the sizes from a table, one per value. Both
// paths put the same bytes on the wire: the values' storage, in index order, unpadded.
#pragma once

#include <cstdint>

#include "quv/data.h"

namespace quv::values {

// Storage size of a type code: 0 for the types without storage and for unknown codes.
int storage_size(std::int32_t type);

// What a record's values occupy on the payload, found before anything is copied.
struct Layout {
  long long bytes = 0;    // value bytes, time and validity not counted
  int uniform_size = 0;   // the size every value shares when all have one type with storage;
                          // 0 for a record of mixed types, or of types without storage only
  bool reachable = true;  // every value with storage has a buffer (the arrays exist)
};

Layout layout_of(const QuvData &data);

// Writes the value bytes of a reachable record at out, which has room for layout.bytes.
void pack(const QuvData &data, const Layout &layout, unsigned char *out);

// Reads the values of a reachable record from in, which holds available bytes (0 or more):
// the values that fit in index order. Returns whether every value fitted.
bool unpack(const unsigned char *in, long long available, QuvData &data, const Layout &layout);

// Whether two records have the same count and the same type codes.
bool same_shape(const QuvData &a, const QuvData &b);

// The layout of src for a copy into dst, found in one pass: reachable only when both records
// have the same shape and a buffer for every value with storage.
Layout copy_layout(const QuvData &dst, const QuvData &src);

// Copies every value from src into dst, as copy_layout allowed it. The storage of one value may
// be the storage of the same value in the other.
void copy(QuvData &dst, const QuvData &src, const Layout &layout);

}  // namespace quv::values
