#include "bus/succ_pay_stream.hpp"

#include <exception>
#include <stdexcept>

#include "bus/single_pay.hpp"
#include "comm/pay/records.hpp"
#include "comm/nats_stream.hpp"
#include "db/model/records.hpp"
#include "bus/point.hpp"
#include "db/mongo_db.hpp"
#include "log/logger.hpp"
#include "utils/printer.hpp"

namespace paysvc::bus {

void SuccPayCallback(const pay::Deps& deps, comm::StreamMsg&, comm::EntityValue*) {
  try {
    const repo::RepoSession ctx = StoreSession(Context::Background(), deps);
    if (!ctx.Client) throw std::runtime_error("the store holder is not set");
    utils::Println(ctx.Client->Database.Name());
  } catch (const std::exception& e) {
    log::Info("系统异常", e.what());
  }
}

comm::NatsStreamWather SinglePay::SuccPayStream(pay::DepsPtr deps) {
  // The address NewAppPaySuccSubject gives for lumora, split into its parts.
  const auto address = comm::ParseStreamAddress(comm::pay::NewAppPaySuccSubject("lumora")).value();
  comm::NatsStreamWather w;
  w.Stream = address.Stream;
  w.Topic = address.Topic;
  w.Queue = address.Queue;
  w.AckWaitMinute = 1;
  w.AckWaitMinuteFloat = 0;
  w.Entity = []() -> std::unique_ptr<comm::EntityValue> {
    return std::make_unique<comm::TypedEntity<model::ResData>>(
        [](std::string_view body) { return model::ResDataFromJson(body); });
  };
  w.Cb = [deps = std::move(deps), stream = w.Stream](comm::StreamMsg& msg, comm::EntityValue* entity) {
    SuccPayCallback(*deps, msg, entity);
    // The consumer is lumora's own: a message left unacknowledged would come
    // back after the ack wait, to lumora a minute late or to this watcher again.
    if (auto acked = msg.Ack(); !acked) {
      log::Errorf("nats: cannot acknowledge a message of %s: %v", stream, acked.error().text);
    }
  };
  w.Exported = false;
  return w;
}

}  // namespace paysvc::bus
