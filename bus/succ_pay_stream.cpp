#include "bus/succ_pay_stream.hpp"

#include <exception>
#include <stdexcept>

#include "bus/single_pay.hpp"
#include "comm/pay/records.hpp"
#include "comm/nats_stream.hpp"
#include "db/model/records.hpp"
#include "db/mongo_db.hpp"
#include "db/repo/repo.hpp"
#include "log/logger.hpp"
#include "utils/printer.hpp"

namespace paysvc::bus {

void SuccPayCallback(comm::StreamMsg&, comm::EntityValue*) {
  try {
    repo::RepoSession ctx{{}, db::GMongoDb, nullptr};
    if (!ctx.Client) throw std::runtime_error("the store holder is not set");
    utils::Println(ctx.Client->Database.Name());
  } catch (const std::exception& e) {
    log::Info("系统异常", e.what());
  }
}

comm::NatsStreamWather SinglePay::SuccPayStream() {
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
  w.Cb = &SuccPayCallback;
  w.Exported = false;
  return w;
}

}  // namespace paysvc::bus
