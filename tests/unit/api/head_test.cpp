#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "api/server.hpp"

namespace paysvc::api {
namespace {

// The server writes answers without Beast's serializer; what goes on the wire
// must stay what the serializer wrote.
TEST(AppendHead, WritesWhatBeastsSerializerWrites) {
  auto make = [](unsigned version, unsigned code, std::string body) {
    Response r{static_cast<http::status>(code), version};
    r.body() = std::move(body);
    return r;
  };
  struct Case {
    std::string name;
    Response res;
  };
  Case json{"json", make(11, 200, R"({"errorNo":200,"result":"x","errorDesc":""})")};
  json.res.set(http::field::content_type, kMimeJson);
  json.res.set("Access-Control-Allow-Origin", "*");
  json.res.prepare_payload();
  Case cookies{"two cookies and a field of our own", make(11, 302, "")};
  cookies.res.insert(http::field::set_cookie, "a=1; Path=/");
  cookies.res.insert(http::field::set_cookie, "b=2; HttpOnly");
  cookies.res.insert("X-Own", "");
  cookies.res.set(http::field::location, "/public/points/");
  cookies.res.prepare_payload();
  Case old{"HTTP/1.0, closing", make(10, 404, "404 page not found")};
  old.res.set(http::field::content_type, kMimePlain);
  old.res.keep_alive(false);
  old.res.prepare_payload();
  Case reason{"a reason of its own", make(11, 500, "")};
  reason.res.reason("Broken");
  reason.res.prepare_payload();
  Case unknown{"a status Beast has no reason for", make(11, 599, "x")};
  unknown.res.prepare_payload();
  Case empty{"no content", make(11, 204, "")};
  Case cases[] = {std::move(json), std::move(cookies), std::move(old), std::move(reason), std::move(unknown),
                  std::move(empty)};
  for (const Case& c : cases) {
    std::ostringstream beast;
    beast << c.res;
    std::string ours;
    AppendHead(c.res, ours);
    EXPECT_EQ(ours + c.res.body(), beast.str()) << c.name;
  }
}

}  // namespace
}  // namespace paysvc::api
