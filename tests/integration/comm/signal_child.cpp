// A tiny service for the signal test: serves one subject and one watcher that
// reports the termination, prints "ready", and runs its loop until a signal.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "comm/nats_bus.hpp"
#include "comm/signal_task.hpp"

using namespace paysvc;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: signal_child NATS_URL SUBJECT\n";
    return 2;
  }
  // As the service's main does it.
  comm::OnTermSignals([] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::fflush(nullptr);
    std::quick_exit(1);
  });
  comm::NatsMsgReplyer r;
  r.Subject = argv[2];
  r.Cb2 = [](const comm::Msg&, comm::EntityValue*) -> utils::Result<comm::ReplyValue> {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return comm::ReplyValue::Of(std::string("pong"));
  };
  comm::NatsStreamWather w;
  w.Stream = "signal";
  auto bus = comm::NewNatsBus2(argv[1], -1, 1, {w}, {r});
  if (!bus) return 2;
  comm::NatsBus* b = bus->get();
  b->SetWatchStreamBody([b](std::stop_token term, std::stop_token conn, const comm::NatsStreamWather&) {
    while (!term.stop_requested() && !conn.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (term.stop_requested()) {
      std::printf("watcher termed\n");
      std::fflush(stdout);
      b->Quit();
    }
    return utils::Ok();
  });
  b->Run([b] {
    (void)natsConnection_Flush(b->GetNatsConn());
    std::printf("ready\n");
    std::fflush(stdout);
  });
  return 0;
}
