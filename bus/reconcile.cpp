/*
 * Serves the two reconciliation requests. Both check the date first and end by reading that date's
 * statements from the store as JSON; the run request also runs the reconciliation in between. Its
 * answer is read back after the run, so it shows what the store holds by then. An error at any
 * step ends the request.
 */
#include "bus/reconcile.hpp"

#include "bus/console_format.hpp"
#include "bus/point.hpp"
#include "reconcile/run.hpp"
#include "reconcile/statement.hpp"
#include "reconcile/statements.hpp"
#include "utils/json.hpp"
#include "utils/object_id.hpp"

namespace paysvc::bus {
namespace {

// An absent date becomes an empty string and goes through the same check as a given one. The
// midnight itself is dropped: only its success counts, and the text is returned unchanged.
utils::Result<std::string> DateOf(boost::json::object& req) {
  auto date = utils::GetString(req, "date");
  if (!date) return std::unexpected(date.error());
  const std::string d = date->value_or("");
  if (auto ok = reconcile::ShanghaiMidnight(d); !ok) return std::unexpected(ok.error());
  return d;
}

utils::Result<utils::RawJson> Records(const pay::Deps& deps, const std::string& date) {
  // StatementsJson takes the store by reference, so a null holder must be caught before it is
  // dereferenced.
  if (!deps.Mongo) return utils::Fail("no store to read the statements from");
  auto json = reconcile::StatementsJson(*deps.Mongo, date);
  if (!json) return std::unexpected(json.error());
  return utils::RawJson{std::move(*json)};
}

}  // namespace

// The lambda shares ownership of observer, which keeps the raw pointer given to RunDate valid
// throughout the run.
comm::NatsMsgReplyer ReconcileRun(pay::DepsPtr deps, std::shared_ptr<reconcile::RunObserver> observer) {
  return comm::MakeReplyer<boost::json::object, utils::RawJson>(
      "pay.reconcile.run", QueryDecoder(),
      [deps = std::move(deps), observer = std::move(observer)](
          const comm::Msg&, boost::json::object& req) -> utils::Result<utils::RawJson> {
        auto date = DateOf(req);
        if (!date) return std::unexpected(date.error());
        // An owner of its own: a statement another instance is running now is left to it.
        auto run = reconcile::RunDate(*deps, *date, {"run-" + utils::ObjectId::New().Hex()}, observer.get());
        if (!run) return std::unexpected(run.error());
        return Records(*deps, *date);
      });
}

comm::NatsMsgReplyer ReconcileDetail(pay::DepsPtr deps) {
  return comm::MakeReplyer<boost::json::object, utils::RawJson>(
      "pay.reconcile.detail", QueryDecoder(),
      [deps = std::move(deps)](const comm::Msg&, boost::json::object& req) -> utils::Result<utils::RawJson> {
        auto date = DateOf(req);
        if (!date) return std::unexpected(date.error());
        return Records(*deps, *date);
      });
}

}  // namespace paysvc::bus
