/*
 * Static objects append registrars to one shared list, which is later copied, sorted and run in
 * ascending order number.
 */
#include "benchmark_registrars.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace quv::bench {
namespace {

std::vector<std::pair<int, Registrar>> &registrars() {
  // Built on first use, so static objects in other files can append before main, whatever their
  // initialization order.
  static std::vector<std::pair<int, Registrar>> all;
  return all;
}

}  // namespace

AddRegistrar::AddRegistrar(int order, Registrar registrar) {
  registrars().emplace_back(order, registrar);
}

void register_exchange_benchmarks(const Settings &settings) {
  auto all = registrars();
  // Stable, so registrars with equal numbers keep their insertion order.
  std::stable_sort(all.begin(), all.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  for (const auto &[order, registrar] : all) registrar(settings);
}

}  // namespace quv::bench
