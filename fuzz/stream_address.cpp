// A stream address that parses prints back to an address that parses the same.
#include <cstdint>
#include <string>

#include "comm/nats_stream.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using paysvc::comm::ParseStreamAddress;
  const auto text = FuzzText(data, size);
  auto a = ParseStreamAddress(text);
  if (!a) {
    FUZZ_CHECK(a.error().text == paysvc::comm::kStreamAddressError, "the refusal has its one text");
    return 0;
  }
  FUZZ_CHECK(!a->Stream.empty() && !a->Topic.empty(), "stream and topic are present");
  FUZZ_CHECK(a->Stream.find('#') == std::string::npos && a->Topic.find('#') == std::string::npos &&
                 a->Queue.find('#') == std::string::npos,
             "no part holds the separator");
  const std::string printed = a->Stream + "#" + a->Topic + "#" + a->Queue;
  auto again = ParseStreamAddress(printed);
  FUZZ_CHECK(again.has_value(), "the printed address parses");
  FUZZ_CHECK(again->Stream == a->Stream && again->Topic == a->Topic && again->Queue == a->Queue,
             "the printed address is the same address");
  // Without a queue part the queue follows from the topic.
  if (text.find('#', text.find('#') + 1) == std::string_view::npos) {
    FUZZ_CHECK(a->Queue == paysvc::comm::QueueOfTopic(a->Topic), "the default queue");
    auto short_form = ParseStreamAddress(a->Stream + "#" + a->Topic);
    FUZZ_CHECK(short_form && short_form->Queue == a->Queue, "the short form is the same address");
  }
  return 0;
}
