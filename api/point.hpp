// Pay point administration over HTTP: create, delete, list, read and update
// the documents of the collection "points".
#pragma once

#include <string_view>

#include "api/api.hpp"
#include "api/controller.hpp"

namespace paysvc::api {

inline constexpr std::string_view kPointCollection = "points";
inline constexpr std::string_view kIdError = "id错误";
inline constexpr std::string_view kNotFoundError = "未找到该数据";

// POST "/point/create" (token): a Point as JSON body; the new id as hex text.
HandlerReply CreatePay(Context& c, ApiSession& session);
// POST "/point/delete/:id" (token): {"DeletedCount": n}.
HandlerReply DeletePay(Context& c, ApiSession& session);
// GET "/point/list": "page", "size", "query"; a PageResult sorted by "sort"
// ascending, then newest "createTime" first.
HandlerReply PayList(Context& c, ApiSession& session);
// GET "/point/detail/:id": the Point.
HandlerReply PayDetail(Context& c, ApiSession& session);
// POST "/point/update" (token): a Point with its "_id"; the fields it carries
// replace the stored ones. {"MatchedCount","ModifiedCount","UpsertedCount","UpsertedID"}.
HandlerReply UpdatePay(Context& c, ApiSession& session);

}  // namespace paysvc::api
