#include "api/point.hpp"

#include <string>

#include "comm/pay/records.hpp"
#include "db/repo/repo.hpp"
#include "log/logger.hpp"
#include "utils/json.hpp"
#include "utils/object_id.hpp"
#include "utils/time.hpp"

namespace paysvc::api {
namespace {

const std::string kPoints(kPointCollection);

// A path id that is not 24 hex digits reads as the all-zero id, which no
// point may have.
utils::ObjectId PathId(const Context& c) { return utils::ObjectId::FromHex(c.Param("id")).value_or(utils::ObjectId{}); }

utils::Result<comm::pay::Point> DecodePoint(const std::string& body) {
  auto point = comm::pay::PointFromJson(std::string_view(body));
  if (!point) log::Error(point.error().text);
  return point;
}

}  // namespace

HandlerReply CreatePay(Context& c, ApiSession& session) {
  auto point = DecodePoint(c.Body());
  if (!point) return std::unexpected(point.error());
  point->CreateTime = utils::Time::Now();
  point->UpdateTime = utils::Time::Now();
  auto id = repo::RepoAddDoc(session.CreateRepoCtx(), kPoints, *point);
  if (!id) return std::unexpected(id.error());
  return RawJson::String(*id);
}

HandlerReply DeletePay(Context& c, ApiSession& session) {
  const utils::ObjectId id = PathId(c);
  if (id.IsZero()) return std::unexpected(NewError(std::string(kIdError)));
  auto deleted = repo::RepoDeleteDoc(session.CreateRepoCtx(), kPoints, id.Hex());
  if (!deleted) return std::unexpected(deleted.error());
  utils::JsonWriter w;
  w.BeginObject().Field("DeletedCount", deleted->DeletedCount).EndObject();
  return RawJson::Of(std::move(w));
}

HandlerReply PayList(Context& c, ApiSession& session) {
  PageQuery q = UtilQueryPageSize(c);
  repo::PageSearchOptions opt;
  opt.CollectName = kPoints;
  opt.Page = q.page;
  opt.Size = q.size;
  opt.Query = std::move(q.query);
  opt.Sort = repo::SortDoc{{"sort", 1}, {"createTime", -1}};
  repo::PageSearchOutcome page = repo::RepoPageSearch(session.CreateRepoCtx(), opt);
  if (!page.Err) return std::unexpected(page.Err.error());
  return RawJson{repo::ToJson(*page.Page)};
}

HandlerReply PayDetail(Context& c, ApiSession& session) {
  const utils::ObjectId id = PathId(c);
  if (id.IsZero()) return std::unexpected(NewError(std::string(kIdError)));
  repo::DocSearchOptions opt;
  opt.CollectName = kPoints;
  opt.Query = repo::Map{{"_id", repo::Value(id)}};
  comm::pay::Point point;
  auto found = repo::RepoSeachDoc(session.CreateRepoCtx(), opt, point);
  if (!found) {
    log::Error(found.error().text);
    return std::unexpected(found.error());
  }
  if (!*found) return std::unexpected(NewError(std::string(kNotFoundError)));
  return RawJson{comm::pay::ToJson(point)};
}

HandlerReply UpdatePay(Context& c, ApiSession& session) {
  auto json = utils::ParseJson(c.Body());
  if (!json) {
    log::Error(json.error().text);
    return std::unexpected(json.error());
  }
  // An "_id" text that is not hexadecimal reads as the zero id: a wrong id,
  // not a wrong body, and told only once the rest of the body has decoded.
  if (auto* obj = json->if_object()) {
    const boost::json::value* raw = utils::FindKey(*obj, "_id");
    for (auto& member : *obj) {
      if (&member.value() == raw && raw->is_string() && !utils::ObjectId::FromHex(raw->as_string()).has_value()) {
        member.value() = utils::ObjectId{}.Hex();
      }
    }
  }
  auto point = comm::pay::PointFromJson(*json);
  if (!point) {
    log::Error(point.error().text);
    return std::unexpected(point.error());
  }
  if (point->Id.IsZero()) return std::unexpected(NewError(std::string(kIdError)));
  auto updated = repo::RepoUpdateSetDoc(session.CreateRepoCtx(), kPoints, point->Id.Hex(), *point);
  if (!updated) return std::unexpected(updated.error());
  utils::JsonWriter w;
  w.BeginObject()
      .Field("MatchedCount", updated->MatchedCount)
      .Field("ModifiedCount", updated->ModifiedCount)
      .Field("UpsertedCount", updated->UpsertedCount)
      .Key("UpsertedID");
  if (const utils::ObjectId* oid = updated->UpsertedID ? updated->UpsertedID->Oid() : nullptr) {
    w.String(oid->Hex());
  } else {
    w.Null();
  }
  w.EndObject();
  return RawJson::Of(std::move(w));
}

}  // namespace paysvc::api
