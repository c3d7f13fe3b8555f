// The texts that WeChat Pay API v3 signs, and its Authorization header.
//
// A request is signed as METHOD\nPATH?QUERY\nTIMESTAMP\nNONCE\nBODY\n; an
// answer or a notification as TIMESTAMP\nNONCE\nBODY\n; the parameters a
// front end opens a payment with as APPID\nTIMESTAMP\nNONCE\nPACKAGE\n
// (JSAPI, mini-program) or APPID\nTIMESTAMP\nNONCE\nPREPAYID\n (App). All
// with RSA-SHA256 (PKCS #1 v1.5), base64 encoded.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace paysvc::pay::wechatpay {

inline constexpr std::string_view kAuthorizationScheme = "WECHATPAY2-SHA256-RSA2048";

// The text a request signature covers; path_and_query is the URL after the
// host, exactly as sent (percent-encoding included).
std::string RequestSignMessage(std::string_view method, std::string_view path_and_query,
                               std::string_view timestamp, std::string_view nonce, std::string_view body);

// The text an answer or notification signature covers.
std::string AnswerSignMessage(std::string_view timestamp, std::string_view nonce, std::string_view body);

// The text of a JSAPI or mini-program paySign (package is "prepay_id=…").
std::string JsapiPaySignMessage(std::string_view app_id, std::string_view timestamp, std::string_view nonce,
                                std::string_view package);
// The text of the App SDK's sign.
std::string AppPaySignMessage(std::string_view app_id, std::string_view timestamp, std::string_view nonce,
                              std::string_view prepay_id);

// WECHATPAY2-SHA256-RSA2048 mchid="…",nonce_str="…",signature="…",timestamp="…",serial_no="…"
std::string AuthorizationHeader(std::string_view mchid, std::string_view nonce, std::string_view signature,
                                std::string_view timestamp, std::string_view serial_no);

// 32 random characters from [0-9A-Z], from the OpenSSL generator.
std::string NewNonce();

// Seconds since the epoch, as decimal text.
std::string UnixTimestamp(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

// Percent-encodes everything outside RFC 3986's unreserved set, so that a
// trade or refund number cannot change the path or the query it sits in.
std::string EscapePathSegment(std::string_view s);
std::string EscapeQueryValue(std::string_view s);

}  // namespace paysvc::pay::wechatpay
