// A data line's record list, under list_lock: coverage, lookup, the append rule, the purge,
// the pool of released records and the marks that keep dumped records alive. Every function
// here but release_chain and release_all_nodes expects the caller to hold list_lock; those two
// run with no lock held, so that freeing a long list never holds up a lookup.
//
// Records are made once from the line's shape (its type list parsed at the first record) and
// come back to the pool from the purge; only what the pool has no room for is freed.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dataline_state.h"
#include "quv/list.h"

namespace quv::dataline {
namespace {

// Released records kept for reuse on an unbounded line: enough for a burst, never a long
// list's worth.
constexpr int kPoolRoom = 1024;

QuvData *record_of(const QuvNode *node) { return static_cast<QuvData *>(node->data); }

// A record of the shape's count and types, with value buffers where the shape has them;
// made like new_data's, so that free_data releases it.
QuvData *record_like(const QuvData &shape) {
  QuvData *record = new_data(0, "", 0);
  if (!record) return nullptr;
  const std::size_t slots = shape.count > 0 ? static_cast<std::size_t>(shape.count) : 1;
  auto *types = static_cast<std::int32_t *>(std::calloc(slots, sizeof(std::int32_t)));
  auto *values = static_cast<void **>(std::calloc(slots, sizeof(void *)));
  if (!types || !values) {
    std::free(types);
    std::free(values);
    free_data(record, 1);
    return nullptr;
  }
  std::free(record->types);
  std::free(record->values);
  record->count = shape.count;
  record->types = types;
  record->values = values;
  for (std::int32_t i = 0; i < shape.count; ++i) {
    types[i] = shape.types[i];
    if (!shape.values[i]) continue;
    const int size = sizeof_kvt_types(types[i]);
    values[i] = std::calloc(1, size > 0 ? static_cast<std::size_t>(size) : 1);
    if (!values[i]) {
      free_data(record, 1);
      return nullptr;
    }
  }
  return record;
}

// The spare node for the next data frame: from the pool, else made from the shape.
bool have_spare_locked(const QuvDataline *line, LineState &state) {
  if (state.spare) return true;
  if (state.pool) {
    state.spare = state.pool;
    state.pool = state.pool->next_node;
    state.spare->next_node = nullptr;
    --state.pooled;
    return true;
  }
  if (!state.shape) state.shape = new_data(line->count, line->type_list, 1);
  if (!state.shape) return false;
  QuvNode *node = new_node();
  QuvData *record = node ? record_like(*state.shape) : nullptr;
  if (!record) {
    free_node(node);
    return false;
  }
  node->data = record;
  state.spare = node;
  return true;
}

void append_locked(QuvDataline *line, LineState &state, QuvNode *node) {
  node->next_node = nullptr;
  if (line->list)
    state.tail->next_node = node;
  else
    line->list = node;
  state.tail = node;
  ++state.length;
  line->added_time = record_of(node)->time;
}

}  // namespace

bool covered_locked(const QuvDataline *line, double time) {
  return line->list && time >= 0.0 &&
         (line->added_time > time || time - line->added_time <= QUV_TIME_TOLERANCE);
}

const QuvData *find_locked(const QuvDataline *line, double time) {
  for (const QuvNode *node = line->list; node; node = node->next_node)
    if (time_equals(record_of(node)->time, time)) return record_of(node);
  return nullptr;
}

void append_chain(Chain &to, Chain chain) {
  if (chain.empty()) return;
  if (to.empty())
    to.first = chain.first;
  else
    to.last->next_node = chain.first;
  to.last = chain.last;
}

Chain keep_in_pool_locked(LineState &state, Chain chain) {
  // A line bounded by a capacity holds at most that many records, so the pool may keep as
  // many: a line that fills and empties again allocates nothing.
  const int room = std::max(kPoolRoom, state.capacity);
  while (!chain.empty() && state.pooled < room) {
    QuvNode *node = chain.first;
    chain.first = node == chain.last ? nullptr : node->next_node;
    node->next_node = state.pool;
    state.pool = node;
    ++state.pooled;
  }
  if (chain.empty()) chain.last = nullptr;
  return chain;
}

Chain purge_locked(QuvDataline *line, LineState *state) {
  Chain taken;
  const double asked = line->asked_time;
  if (asked == 0.0) return taken;
  // The newest record before asked_time stays as the first; the last record is never taken,
  // so the tail stays valid.
  QuvNode *before = nullptr;
  long long count = 0;
  for (QuvNode *node = line->list; node && record_of(node)->time < asked; node = node->next_node) {
    if (before) {
      if (!taken.first) taken.first = line->list;
      taken.last = before;
      ++count;
    }
    before = node;
  }
  if (taken.empty()) return taken;
  line->list = taken.last->next_node;
  if (!state) {
    // A line never started: nobody dumps it concurrently, nothing to keep.
    return taken;
  }
  state->length -= count;
  if (!state->dumps.empty()) {
    // A running dump may walk these nodes: they keep their links until it has ended.
    try {
      state->retired.push_back(Retired{taken.first, taken.last, state->dump_mark});
      return Chain{};
    } catch (const std::bad_alloc &) {
      // Put them back: this purge is given up, the next one tries again.
      line->list = taken.first;
      state->length += count;
      return Chain{};
    }
  }
  taken.last->next_node = nullptr;
  return keep_in_pool_locked(*state, taken);
}

bool take_data_frame_locked(QuvDataline *line, LineState &state, const unsigned char *payload,
                            int payload_length) {
  if (!have_spare_locked(line, state)) return false;  // the frame is lost with the memory
  QuvData *record = record_of(state.spare);
  if (convert_buffer_to_values(payload, payload_length, record) == -1) {
    ++state.dropped_wrong_size;
    return false;
  }
  const double time = record->time;
  // A time that is not finite would end the line's order: dropped like an old one.
  if (std::isfinite(time) && time > line->added_time &&
      time - line->added_time > QUV_TIME_TOLERANCE) {
    append_locked(line, state, state.spare);
    state.spare = nullptr;
  }
  return true;
}

bool at_capacity_locked(const QuvDataline *line, const LineState &state) {
  if (state.capacity <= 0 || state.length < state.capacity) return false;
  // After a purge at most one record lies before asked_time, and one at it.
  long long older = 0;
  for (const QuvNode *node = line->list;
       node && older < 2 && record_of(node)->time <= line->asked_time; node = node->next_node)
    ++older;
  return state.length - older >= state.capacity;
}

std::uint64_t begin_dump_locked(LineState &state) {
  try {
    state.dumps.push_back(state.dump_mark + 1);
  } catch (const std::bad_alloc &) {
    return 0;  // no mark: the dump formats under the lock
  }
  return ++state.dump_mark;
}

Chain end_dump_locked(LineState &state, std::uint64_t mark) {
  state.dumps.erase(std::find(state.dumps.begin(), state.dumps.end(), mark));
  const std::uint64_t oldest =
      state.dumps.empty() ? UINT64_MAX : *std::min_element(state.dumps.begin(), state.dumps.end());
  Chain free;
  // Retired nodes a running dump cannot reach any more: every dump that began before they were
  // taken off has ended.
  auto released =
      std::remove_if(state.retired.begin(), state.retired.end(), [&](const Retired &retired) {
        if (retired.mark >= oldest) return false;
        retired.last->next_node = nullptr;
        append_chain(free, Chain{retired.first, retired.last});
        return true;
      });
  state.retired.erase(released, state.retired.end());
  return keep_in_pool_locked(state, free);
}

void release_chain(Chain chain) {
  for (QuvNode *node = chain.first; node;) {
    QuvNode *next = node == chain.last ? nullptr : node->next_node;
    free_data(static_cast<QuvData *>(free_node(node)), 1);
    node = next;
  }
}

void release_all_nodes(QuvNode *first) {
  for (QuvNode *node = first; node;) {
    QuvNode *next = node->next_node;
    free_data(static_cast<QuvData *>(free_node(node)), 1);
    node = next;
  }
}

}  // namespace quv::dataline
