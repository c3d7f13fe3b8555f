// The service's configuration record, read once from a YAML file at start-up.
//
// The file is matched by field name without regard to letter case (Port,
// port and PORT all fill Port); nested mappings fill the nested records and
// sequences of mappings fill Single and Multi in file order. Unknown keys are
// ignored and fields without a key keep their zero value. Scalars convert
// leniently:
//   text field     any scalar, as written (8080 gives "8080")
//   integer field  decimal or 0x/0o/0b-prefixed digits, '_' between digits,
//                  plain or quoted ("8080"); a number with an integral value
//                  (8080.0, 1e3); true/false as 1/0; an empty text as 0
//   boolean field  true/false, yes/no, on/off, t/f, y/n (any case), a number
//                  (non-zero is true), an empty text as false
// and a null value leaves the field as it is. A single mapping where a list
// is expected is a list of one. Anything else (a mapping or list for a
// scalar, a list or scalar for a record, a number out of range) is a decode
// error naming the field's path.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace paysvc::conf {

struct JwtConf {
  std::string Realm;
  std::string Key;  // secret: the JWT signing key
  int64_t TimeoutHour = 0;

  friend bool operator==(const JwtConf&, const JwtConf&) = default;
};

struct LogConf {
  std::string FileName;
  int32_t Level = 0;  // -1 debug, 0 info, 1 warn, 2 error
  std::string ServiceName;

  friend bool operator==(const LogConf&, const LogConf&) = default;
};

struct DebugConf {
  std::string UserId;
  std::string UserPhone;
  std::string UserRole;

  friend bool operator==(const DebugConf&, const DebugConf&) = default;
};

struct NatsConf {
  std::string Url;  // one URL or a comma-separated list; may carry a password: show it through utils::MaskUrlPassword
  int64_t MaxReconnect = 0;
  int64_t ReconnDelaySecond = 0;
  int64_t StreamReplicas = 0;  // copies of each stream the service creates; 0 or less: 1
  // Bus requests handled at once; 0 or less means the bus library's default.
  int64_t MaxInFlight = 0;
  // The duplicate window of the streams the service creates: a payment event
  // sent again within it (a provider's retry after a crash) is stored once.
  int64_t DuplicateWindowHour = 48;
  // The same window in seconds, winning over the hours when positive: for
  // tests and short-lived stacks, whose races must not be hidden by the
  // server dropping a repeated event.
  int64_t DuplicateWindowSecond = 0;
  // How long a bus request whose requester tells no time-out may work (its
  // provider calls included); 0 or less: no bound but the calls' own.
  int64_t RequestCapSecond = 0;

  friend bool operator==(const NatsConf&, const NatsConf&) = default;
};

struct MongoConf {
  // How long a store call waits for a reachable server before it fails;
  // 0 or less: 3000. The connection string's own
  // serverSelectionTimeoutMS wins over both.
  int64_t ServerSelectionTimeoutMS = 0;

  friend bool operator==(const MongoConf&, const MongoConf&) = default;
};

struct OpsConf {
  // "host:port" of a listener of its own for /healthz, /readyz and /metrics
  // (":9102" for every interface); empty: they are served on Port.
  std::string Listen;
  // false: no metrics are kept (the hooks get no observer) and /metrics is
  // not served; /healthz and /readyz stay.
  bool Metrics = true;

  friend bool operator==(const OpsConf&, const OpsConf&) = default;
};

struct HttpConf {
  int64_t IoThreads = 0;  // threads that read, write and run the non-blocking routes; 0: 2
  int64_t Workers = 0;    // threads that run the other routes' handlers; 0: 64
  // Origins ("https://shop.example") besides the service's own whose pages
  // may send POST, PUT, DELETE and PATCH requests authorised by the jwt cookie.
  std::vector<std::string> AllowedOrigins;

  friend bool operator==(const HttpConf&, const HttpConf&) = default;
};

// The status sync: pending payments whose notification is late are asked
// for at the provider, and closed there once expired.
struct SyncConf {
  bool Enabled = true;
  int64_t FirstCheckSecond = 60;   // after creation
  int64_t BackoffSecond = 60;      // the wait after the first check, doubled after each later one
  int64_t MaxBackoffSecond = 600;  // the longest wait between two checks
  int64_t ExpiryMarginSecond = 120;  // after the ten-minute expiry, before the payment is closed
  int64_t BatchSize = 20;          // payments taken per scan
  int64_t ScanSecond = 5;          // between two scans
  // An instance whose clock is further than this from the store's closes no
  // payment (the expiries are read against the store's clock).
  int64_t ClockMarginSecond = 30;
  int64_t RetentionDay = 400;  // days a final record is kept after its last move; 0: for ever

  friend bool operator==(const SyncConf&, const SyncConf&) = default;
};

// The payment ledger's own decisions.
struct LedgerConf {
  // A second payment of an order (another provider or account paid after
  // the first) is refunded in full by the service.
  bool RefundDuplicates = true;

  friend bool operator==(const LedgerConf&, const LedgerConf&) = default;
};

// The daily reconciliation: after At (Shanghai time) every instance runs the
// providers' statements of the day before, each account and date under a lease.
struct ReconcileConf {
  bool Enabled = false;
  std::string At = "10:30";   // HH:MM, Shanghai: the providers make a day's statement the morning after
  int64_t RetryMinute = 30;   // between two runs of a day not yet done (not ready, failed)

  friend bool operator==(const ReconcileConf&, const ReconcileConf&) = default;
};

// JSON keys of the provider records are given beside each field.
struct SingleAliPayParams {
  std::string AppId;                 // "appId"
  std::string PrivateKey;            // "privateKey" (secret)
  bool IsProd = false;               // "isProd"
  std::string ReturnUrl;             // "returnUrl"
  std::string NotifyUrl;             // "notifyUrl"
  std::string AppCertPath;           // "appCertPath"
  std::string AliPayRootCertPath;    // "aliPayRootCertPath"
  std::string AliPayPublicCertPath;  // "aliPayPublicCertPath"
  std::string AliPayPublicKey;       // "aliPayPublicKey": public-key mode when no certificate path is set
  std::string GatewayUrl;            // "gatewayUrl": replaces the gateway IsProd picks (tests, proxies)

  friend bool operator==(const SingleAliPayParams&, const SingleAliPayParams&) = default;
};

struct SingleWechatPayParams {
  std::string AppId;       // "appId"
  std::string MchId;       // "mchId"
  std::string SerialNo;    // "serialNo"
  std::string ApiV3Key;    // "apiV3Key" (secret)
  std::string PrivateKey;  // "privateKey" (secret)
  std::string NotifyUrl;   // "notifyUrl"
  std::string BaseUrl;     // "baseUrl": replaces the provider's address (tests, proxies)
  std::string PublicKeyId;    // "publicKeyId": platform public-key mode ("PUB_KEY_ID_…")
  std::string PublicKeyPath;  // "publicKeyPath": PEM file of the WeChat Pay public key
  bool PlatformCertificates = false;  // "platformCertificates": with a public key, the certificates too

  friend bool operator==(const SingleWechatPayParams&, const SingleWechatPayParams&) = default;
};

struct SinglePayParams {
  std::string Name;
  SingleAliPayParams AliPay;
  SingleWechatPayParams WechatPay;

  friend bool operator==(const SinglePayParams&, const SinglePayParams&) = default;
};

struct MultiAliPayParams {
  std::string AppId;                 // "appId"
  std::string SellerId;              // "sellerId"
  std::string AppAuthToken;          // "appAuthToken" (secret)
  std::string PrivateKey;            // "privateKey" (secret)
  bool IsProd = false;               // "isProd"
  std::string ReturnUrl;             // "returnUrl"
  std::string NotifyUrl;             // "notifyUrl"
  std::string AppCertPath;           // "appCertPath"
  std::string AliPayRootCertPath;    // "aliPayRootCertPath"
  std::string AliPayPublicCertPath;  // "aliPayPublicCertPath"
  std::string AliPayPublicKey;       // "aliPayPublicKey": public-key mode when no certificate path is set
  std::string GatewayUrl;            // "gatewayUrl": replaces the gateway IsProd picks (tests, proxies)

  friend bool operator==(const MultiAliPayParams&, const MultiAliPayParams&) = default;
};

struct MultiWechatPayParams {
  std::string AppId;       // "appId"
  std::string MchId;       // "mchId"
  std::string SubMchId;    // "subMchid"
  std::string SerialNo;    // "serialNo"
  std::string ApiV3Key;    // "apiV3Key" (secret)
  std::string PrivateKey;  // "privateKey" (secret)
  std::string NotifyUrl;   // "notifyUrl"
  std::string BaseUrl;     // "baseUrl": replaces the provider's address (tests, proxies)
  std::string PublicKeyId;    // "publicKeyId": platform public-key mode ("PUB_KEY_ID_…")
  std::string PublicKeyPath;  // "publicKeyPath": PEM file of the WeChat Pay public key
  bool PlatformCertificates = false;  // "platformCertificates": with a public key, the certificates too

  friend bool operator==(const MultiWechatPayParams&, const MultiWechatPayParams&) = default;
};

struct MultiPayParam {
  std::string Name;
  MultiAliPayParams AliPay;
  MultiWechatPayParams WechatPay;

  friend bool operator==(const MultiPayParam&, const MultiPayParam&) = default;
};

struct AppConf {
  int32_t Port = 0;
  std::string Name;
  std::string ShopName;
  std::string Version;
  bool Ssl = false;
  std::string SslCert;
  std::string SslKey;
  JwtConf Jwt;
  LogConf Log;
  DebugConf Debug;
  NatsConf Nats;
  MongoConf Mongo;
  HttpConf Http;
  OpsConf Ops;
  SyncConf Sync;
  LedgerConf Ledger;
  ReconcileConf Reconcile;
  std::vector<SinglePayParams> Single;
  std::vector<MultiPayParam> Multi;
  std::string SessionKey;  // secret: the cookie-session key

  friend bool operator==(const AppConf&, const AppConf&) = default;
};

// A new record from the YAML file at path. A file that cannot be opened is
// logged ("can not open file:<path>") and its error returned; YAML syntax and
// decode errors are returned without a log line.
utils::Result<AppConf> LoadConfFile(const std::string& path);

// The keys a file held, for the configuration check: each key that filled a
// field, as the field's path with list indices ("Single[0].AliPay.AppId"),
// and each key that matched no field, as written ("Jwt.Secret").
struct KeyReport {
  std::vector<std::string> Matched;
  std::vector<std::string> Unknown;
};

// The same decoding from YAML text (the file's content); keys, when given,
// collects the keys of the text (also when decoding fails).
utils::Result<AppConf> ParseConf(std::string_view yaml, KeyReport* keys = nullptr);

// The file's content. A file that cannot be opened is logged as by
// LoadConfFile unless quiet (the configuration check reports it itself).
utils::Result<std::string> ReadConfFile(const std::string& path, bool quiet = false);

// Whether a field path of KeyReport::Matched names a setting the service
// accepts and does not use (Name, Version, Ssl, SslCert, SslKey, Jwt.Realm,
// Jwt.TimeoutHour, Multi[].AliPay.SellerId and AppAuthToken).
bool IsUnusedSetting(std::string_view path);

// Loads the file, switches the logger to the configured one, applies the
// environment variable NATS, prints "pay Env NATS=> <NATS>" and
// "pay NATS ADDR =>  <Nats.Url>" (passwords masked).
utils::Result<std::shared_ptr<AppConf>> NewAppConf(const std::string& path);

// The entry of conf.Single (conf.Multi) whose Name equals conf.ShopName byte
// for byte, the first in file order; none when no entry matches.
std::optional<SinglePayParams> GetSinglePayConfig(const AppConf& conf);
std::optional<MultiPayParam> GetMultiPayConfig(const AppConf& conf);

}  // namespace paysvc::conf
