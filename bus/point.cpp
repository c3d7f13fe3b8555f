#include "bus/point.hpp"

#include "bus/console_format.hpp"
#include "db/mongo_db.hpp"
#include "db/repo/repo.hpp"
#include "utils/json.hpp"
#include "utils/money.hpp"
#include "utils/object_id.hpp"

namespace paysvc::bus {
namespace {

constexpr const char* kPoints = "points";

template <class T>
comm::NatsMsgReplyer QueryReplyer(
    std::string subject, pay::DepsPtr deps,
    std::function<utils::Result<T>(const Context&, const pay::Deps&, const repo::Map&)> handler) {
  return comm::MakeReplyer<boost::json::object, T>(
      std::move(subject), QueryDecoder(),
      [deps = std::move(deps), handler = std::move(handler)](const comm::Msg&,
                                                             boost::json::object& query) -> utils::Result<T> {
        return handler(Context::Background(), *deps, repo::MapFromJson(query));
      });
}

}  // namespace

comm::Decoder<boost::json::object> QueryDecoder() {
  return [](std::string_view body) -> utils::Result<boost::json::object> {
    auto jv = utils::ParseJson(body);
    if (!jv) return std::unexpected(jv.error());
    if (!jv->is_object()) {
      return utils::Fail("json: cannot unmarshal " + std::string(to_string(jv->kind())) + " into a query object");
    }
    utils::NumbersAsDoubles(*jv);
    return std::move(jv->get_object());
  };
}

utils::Result<double> TwoDecimals(double amount) { return utils::ParseDouble(utils::FormatTwoDecimals(amount)); }

repo::RepoSession StoreSession(const Context& ctx, const pay::Deps& deps) {
  return repo::RepoSession{ctx.StopToken(), deps.Mongo, nullptr};
}

utils::Result<std::optional<std::vector<comm::pay::Point>>> getPayPoints(const Context& ctx, const pay::Deps& deps,
                                                                         const repo::Map& query) {
  std::vector<comm::pay::Point> points;
  repo::DocSearchOptions opts{kPoints, query, {}, repo::SortDoc{{"sort", 1}, {"createTime", -1}}};
  if (auto r = repo::RepoSeachDocs(StoreSession(ctx, deps), opts, points); !r) return std::unexpected(r.error());
  if (points.empty()) return std::nullopt;
  return points;
}

utils::Result<std::optional<comm::pay::Point>> getPayPoint(const Context& ctx, const pay::Deps& deps,
                                                           const repo::Map& query) {
  comm::pay::Point point;
  auto found = repo::RepoSeachDoc(StoreSession(ctx, deps), repo::DocSearchOptions{kPoints, query, {}, std::nullopt}, point);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  return point;
}

utils::Result<double> getPointAmount(const Context& ctx, const pay::Deps& deps, const comm::pay::PointAmountReq& req) {
  if (!req.Quantity) return utils::Fail("pay.point.amount: the request has no quantity");
  comm::pay::Point point;
  repo::DocSearchOptions opts{kPoints, repo::Map{{"_id", repo::Value(req.PointId)}}, {"price"}, std::nullopt};
  auto found = repo::RepoSeachDoc(StoreSession(ctx, deps), opts, point);
  if (!found) return std::unexpected(found.error());
  const std::string id = req.PointId.Hex();
  if (!*found) return utils::Fail("pay.point.amount: no pay point with id " + id);
  if (!point.Price) return utils::Fail("pay.point.amount: pay point " + id + " has no price");
  return TwoDecimals(static_cast<double>(*req.Quantity) * *point.Price);
}

comm::NatsMsgReplyer PayPointList(pay::DepsPtr deps) {
  return QueryReplyer<std::optional<std::vector<comm::pay::Point>>>("pay.point.list", std::move(deps), &getPayPoints);
}

comm::NatsMsgReplyer PayPointDetail(pay::DepsPtr deps) {
  return QueryReplyer<std::optional<comm::pay::Point>>("pay.point.detail", std::move(deps), &getPayPoint);
}

comm::NatsMsgReplyer GetPointAmount(pay::DepsPtr deps) {
  return comm::MakeReplyer<comm::pay::PointAmountReq, double>(
      "pay.point.amount", [](std::string_view body) { return comm::pay::PointAmountReqFromJson(body); },
      [deps = std::move(deps)](const comm::Msg&, comm::pay::PointAmountReq& req) {
        return getPointAmount(Context::Background(), *deps, req);
      });
}

}  // namespace paysvc::bus
