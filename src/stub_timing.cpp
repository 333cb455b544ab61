// SPDX-License-Identifier: MIT
#include "stub_timing.h"

#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>

using std::chrono::seconds;

schedule_settings settings_for_stub(lookup_clock::duration timeout, int attempts, int servers,
                                    int search_names) {
  schedule_settings settings;
  settings.query_timeout = timeout;
  settings.refusal =
      std::min<lookup_clock::duration>(longest_refusal, timeout / refusal_parts_of_timeout);
  servers = std::max(servers, 1);
  // glibc counts in whole seconds.
  const long whole = std::chrono::duration_cast<seconds>(timeout).count();
  lookup_clock::duration one_round = timeout;
  for (int i = 1; i < servers; ++i) one_round += seconds(std::max((whole << i) / servers, 1L));
  settings.reverse_wait = one_round * std::max(attempts, 1);
  settings.forward_wait = settings.reverse_wait * (1 + std::max(search_names, 0));
  // Room for every try that times out, one more of the forward check's own
  // among them, and the waits between them.
  settings.deadline = std::max<lookup_clock::duration>(
      settings.deadline,
      (settings.tries_keeping + 1) *
          (std::max(settings.reverse_wait, settings.forward_wait) + late_answer));
  return settings;
}

schedule_settings system_schedule_settings() {
  // glibc's defaults, should res_init() fail: 5 seconds, twice, one server.
  int retrans = RES_TIMEOUT;
  int retry = 2;
  int servers = 1;
  int search_names = 0;
  if (res_init() == 0) {
    retrans = std::max(_res.retrans, 1);
    retry = std::max(_res.retry, 1);
    servers = std::max(_res.nscount, 1);
    while (search_names < MAXDNSRCH && _res.dnsrch[search_names] != nullptr) ++search_names;
  }
  return settings_for_stub(seconds(retrans), retry, servers, search_names);
}
