#include "metrics/metrics.hpp"

#include <prometheus/text_serializer.h>

#include <array>
#include <map>

#include "version/version.hpp"

namespace paysvc::metrics {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;
using prometheus::Histogram;

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// From a loopback round trip to a slow provider answer.
const Histogram::BucketBoundaries& LatencyBuckets() {
  static const Histogram::BucketBoundaries kBuckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                    0.1,    0.25,  0.5,    1,     2.5,  5,     10};
  return kBuckets;
}

std::string_view ModeLabel(std::string_view mode) { return mode == "multi" ? "multi" : "single"; }

}  // namespace

std::string_view OutcomeLabel(comm::RequestOutcome outcome) {
  switch (outcome) {
    case comm::RequestOutcome::kAnswered200: return "answered_200";
    case comm::RequestOutcome::kAnswered400: return "answered_400";
    case comm::RequestOutcome::kTerm: return "term";
    case comm::RequestOutcome::kNoReply: return "no_reply";
  }
  return "no_reply";
}

std::string_view OutcomeLabel(pay::CallOutcome outcome) {
  switch (outcome) {
    case pay::CallOutcome::kOk: return "ok";
    case pay::CallOutcome::kBusinessError: return "business_error";
    case pay::CallOutcome::kTransportError: return "transport_error";
    case pay::CallOutcome::kBadSignature: return "bad_signature";
    case pay::CallOutcome::kBadAnswer: return "bad_answer";
  }
  return "transport_error";
}

std::string_view ResultLabel(api::NotifyResult result) {
  switch (result) {
    case api::NotifyResult::kPaid: return "paid";
    case api::NotifyResult::kUnpaid: return "unpaid";
    case api::NotifyResult::kRefunded: return "refunded";
    case api::NotifyResult::kUnchanged: return "unchanged";
    case api::NotifyResult::kRefusedSignature: return "refused_signature";
    case api::NotifyResult::kRefusedOther: return "refused_other";
    case api::NotifyResult::kPushFailed: return "push_failed";
    case api::NotifyResult::kRefusedFacts: return "refused_facts";
  }
  return "refused_other";
}

std::string_view MethodLabel(std::string_view method) {
  static constexpr std::array<std::string_view, 7> kMethods{"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};
  for (std::string_view m : kMethods) {
    if (m == method) return m;
  }
  return "other";
}

std::string_view RouteLabel(std::string_view route) { return route.empty() ? "unmatched" : route; }

std::string_view StreamKindLabel(std::string_view stream) {
  if (stream.ends_with("-pay-succ")) return "succ";
  if (stream.ends_with("-pay-fail")) return "fail";
  return "other";
}

Metrics::Metrics(std::chrono::system_clock::time_point start)
    : registry_(std::make_shared<prometheus::Registry>()),
      bus_requests_(BuildCounter()
                        .Name("paysvc_bus_requests_total")
                        .Help("Bus requests by subject and outcome.")
                        .Register(*registry_)),
      bus_duration_(BuildHistogram()
                        .Name("paysvc_bus_request_duration_seconds")
                        .Help("Time from taking a bus request to answering it.")
                        .Register(*registry_)),
      http_requests_(BuildCounter()
                         .Name("paysvc_http_requests_total")
                         .Help("HTTP requests by method, route pattern and status.")
                         .Register(*registry_)),
      http_duration_(BuildHistogram()
                         .Name("paysvc_http_request_duration_seconds")
                         .Help("Time the router took for an HTTP request.")
                         .Register(*registry_)),
      provider_calls_(BuildCounter()
                          .Name("paysvc_provider_calls_total")
                          .Help("Calls sent to the payment providers by provider, mode, operation and outcome.")
                          .Register(*registry_)),
      provider_duration_(BuildHistogram()
                             .Name("paysvc_provider_call_duration_seconds")
                             .Help("Time of a provider call, from sending to the checked answer.")
                             .Register(*registry_)),
      notifications_(BuildCounter()
                         .Name("paysvc_notifications_total")
                         .Help("Provider notifications by provider, mode and result.")
                         .Register(*registry_)),
      pushed_(BuildCounter()
                  .Name("paysvc_events_pushed_total")
                  .Help("Events JetStream confirmed, by stream kind.")
                  .Register(*registry_)),
      push_failures_(BuildCounter()
                         .Name("paysvc_event_push_failures_total")
                         .Help("Events JetStream did not confirm, by stream kind.")
                         .Register(*registry_)),
      fetches_(BuildCounter()
                   .Name("paysvc_watcher_fetches_total")
                   .Help("Fetches of the durable stream watchers by stream and outcome.")
                   .Register(*registry_)),
      redeliveries_(BuildCounter()
                        .Name("paysvc_watcher_redeliveries_total")
                        .Help("Messages a watcher fetched that had been delivered before.")
                        .Register(*registry_)),
      statements_(BuildCounter()
                      .Name("paysvc_reconcile_statements_total")
                      .Help("Statements reconciled, by provider, mode and state.")
                      .Register(*registry_)),
      discrepancies_(BuildCounter()
                         .Name("paysvc_reconcile_discrepancies_total")
                         .Help("Discrepancies the reconciled statements held, by provider, mode and kind.")
                         .Register(*registry_)),
      repairs_(BuildCounter()
                   .Name("paysvc_reconcile_repairs_total")
                   .Help("Payments the reconciliation moved to paid, by provider, mode and outcome.")
                   .Register(*registry_)),
      ledger_moves_(BuildCounter()
                        .Name("paysvc_ledger_moves_total")
                        .Help("Payments the ledger moved, by the state they left and the state they entered.")
                        .Register(*registry_)),
      ledger_refused_(BuildCounter()
                          .Name("paysvc_ledger_refused_reports_total")
                          .Help("Provider reports refused because a fact differs from the record, by fact.")
                          .Register(*registry_)),
      ledger_conflicts_(BuildCounter()
                            .Name("paysvc_ledger_conflicts_total")
                            .Help("Compare-and-set moves that found the payment moved by another writer.")
                            .Register(*registry_)
                            .Add({})),
      second_payments_(BuildCounter()
                           .Name("paysvc_ledger_second_payments_total")
                           .Help("Orders paid a second time, by the provider of the second payment and whether "
                                 "the service refunded it.")
                           .Register(*registry_)),
      outbox_pending_(BuildGauge()
                          .Name("paysvc_ledger_outbox_pending")
                          .Help("Recorded moves whose event is not yet cleared from the record's outbox.")
                          .Register(*registry_)
                          .Add({})),
      outbox_oldest_(BuildGauge()
                         .Name("paysvc_ledger_outbox_oldest_seconds")
                         .Help("Age of the oldest uncleared outbox entry (0 when none).")
                         .Register(*registry_)
                         .Add({})),
      refunds_(BuildCounter()
                   .Name("paysvc_refunds_total")
                   .Help("Refunds that ended, by provider, merchant mode and outcome (success, abnormal, closed, "
                         "failed: refused by the provider, refused: by the ledger).")
                   .Register(*registry_)),
      connected_(BuildGauge()
                     .Name("paysvc_nats_connected")
                     .Help("1 while the NATS connection is up, 0 while it is down.")
                     .Register(*registry_)
                     .Add({})),
      disconnects_(BuildCounter()
                       .Name("paysvc_nats_disconnects_total")
                       .Help("Times the NATS connection went down.")
                       .Register(*registry_)
                       .Add({})),
      reconnects_(BuildCounter()
                      .Name("paysvc_nats_reconnects_total")
                      .Help("Times the NATS connection came back.")
                      .Register(*registry_)
                      .Add({})),
      sync_due_(BuildGauge()
                    .Name("paysvc_sync_due_payments")
                    .Help("Pending payments of the synced providers whose check is due, at the sync's last scan.")
                    .Register(*registry_)
                    .Add({})),
      sync_oldest_due_(BuildGauge()
                           .Name("paysvc_sync_oldest_due_seconds")
                           .Help("How long the longest due payment has waited for its check, at the last scan.")
                           .Register(*registry_)
                           .Add({})),
      sync_clock_off_(BuildGauge()
                          .Name("paysvc_sync_clock_off")
                          .Help("1 while this instance's clock is off the store's by more than the margin "
                                "(it closes no payment), else 0.")
                          .Register(*registry_)
                          .Add({})),
      console_dropped_(BuildCounter()
                           .Name("paysvc_console_lines_dropped_total")
                           .Help("Console lines dropped because standard output was not read.")
                           .Register(*registry_)
                           .Add({})) {
  // The series arrays are indexed by these enumerations.
  static_assert(static_cast<std::size_t>(comm::RequestOutcome::kNoReply) + 1 == kRequestOutcomes);
  static_assert(static_cast<std::size_t>(pay::CallOutcome::kBadAnswer) + 1 == kCallOutcomes);
  static_assert(static_cast<std::size_t>(api::NotifyResult::kRefusedFacts) + 1 == kNotifyResults);
  // The bus is connected before it is handed an observer.
  connected_.Set(1);
  BuildGauge()
      .Name("paysvc_process_start_time_seconds")
      .Help("Start time of the process since the Unix epoch in seconds.")
      .Register(*registry_)
      .Add({})
      .Set(std::chrono::duration<double>(start.time_since_epoch()).count());
  BuildGauge()
      .Name("paysvc_build_info")
      .Help("The version and git commit of the build; always 1.")
      .Register(*registry_)
      .Add({{"version", std::string(version::Version())}, {"commit", std::string(version::GitCommit())}})
      .Set(1);
}

void Metrics::DuePayments(int64_t count, std::chrono::seconds oldest) {
  sync_due_.Set(static_cast<double>(count));
  sync_oldest_due_.Set(static_cast<double>(oldest.count()));
}

void Metrics::ClockOff(bool off) { sync_clock_off_.Set(off ? 1 : 0); }

std::string Metrics::Text() const { return prometheus::TextSerializer().Serialize(registry_->Collect()); }

void Metrics::Request(std::string_view subject, comm::RequestOutcome outcome, std::chrono::nanoseconds elapsed) {
  BusSeries& series = bus_series_.Get(subject, [&](BusSeries& made) {
    made.duration = &bus_duration_.Add({{"subject", std::string(subject)}}, LatencyBuckets());
  });
  series.requests.at(static_cast<std::size_t>(outcome))
      .Get([&]() -> prometheus::Counter& {
        return bus_requests_.Add({{"subject", std::string(subject)}, {"outcome", std::string(OutcomeLabel(outcome))}});
      })
      .Increment();
  series.duration->Observe(Seconds(elapsed));
}

void Metrics::Connection(bool connected) {
  connected_.Set(connected ? 1 : 0);
  (connected ? reconnects_ : disconnects_).Increment();
}

void Metrics::WatcherFetch(std::string_view stream, comm::FetchOutcome outcome, uint64_t delivered) {
  WatcherSeries& series = watcher_series_.Get(stream, [](WatcherSeries&) {});
  const bool message = outcome == comm::FetchOutcome::kMessage;
  series.fetches.at(message ? 0 : 1)
      .Get([&]() -> prometheus::Counter& {
        return fetches_.Add({{"stream", std::string(stream)}, {"outcome", message ? "message" : "empty"}});
      })
      .Increment();
  if (delivered > 1) {
    series.redeliveries.Get([&]() -> prometheus::Counter& { return redeliveries_.Add({{"stream", std::string(stream)}}); })
        .Increment();
  }
}

void Metrics::Statement(std::string_view provider, std::string_view mode, reconcile::StatementState state) {
  statements_
      .Add({{"provider", std::string(provider)},
            {"mode", std::string(ModeLabel(mode))},
            {"state", std::string(reconcile::StatementStateName(state))}})
      .Increment();
}

void Metrics::Discrepancy(std::string_view provider, std::string_view mode, reconcile::DiscrepancyKind kind) {
  discrepancies_
      .Add({{"provider", std::string(provider)},
            {"mode", std::string(ModeLabel(mode))},
            {"kind", std::string(reconcile::DiscrepancyKindName(kind))}})
      .Increment();
}

void Metrics::Repaired(std::string_view provider, std::string_view mode, reconcile::RepairOutcome outcome) {
  repairs_
      .Add({{"provider", std::string(provider)},
            {"mode", std::string(ModeLabel(mode))},
            {"outcome", std::string(reconcile::RepairOutcomeName(outcome))}})
      .Increment();
}

void Metrics::ConsoleDropped(uint64_t texts) { console_dropped_.Increment(static_cast<double>(texts)); }

void Metrics::StreamPush(std::string_view stream, bool ok) {
  const std::string_view kind = StreamKindLabel(stream);
  const std::size_t k = kind == "succ" ? 0 : kind == "fail" ? 1 : 2;
  push_series_.at(k)
      .at(ok ? 0 : 1)
      .Get([&]() -> prometheus::Counter& { return (ok ? pushed_ : push_failures_).Add({{"kind", std::string(kind)}}); })
      .Increment();
}

void Metrics::Request(std::string_view method, std::string_view route, int status, std::chrono::nanoseconds elapsed) {
  const std::string_view m = MethodLabel(method);
  const std::string_view r = RouteLabel(route);
  // The series this thread used last: under load most requests repeat the
  // one before (same route and status), and then skip the key, its hash and
  // the table's lock, which cost more than the series themselves.
  struct Last {
    std::weak_ptr<const int> owner;  // the token_ of the Metrics whose series it is
    int status = 0;
    std::string_view method;  // one of MethodLabel's static texts
    std::string route;
    HttpSeries* series = nullptr;
  };
  thread_local Last last;
  const bool mine = !last.owner.owner_before(token_) && !token_.owner_before(last.owner);
  if (!mine || last.status != status || last.method != m || last.route != r) {
    last.series = &http_series_.Get(SeriesKey().Add(m).Add(r).Add(status).View(), [&](HttpSeries& made) {
      const std::string ms(m);
      const std::string rs(r);
      made.requests = &http_requests_.Add({{"method", ms}, {"route", rs}, {"status", std::to_string(status)}});
      made.duration = &http_duration_.Add({{"method", ms}, {"route", rs}}, LatencyBuckets());
    });
    last.owner = token_;
    last.status = status;
    last.method = m;
    last.route.assign(r);
  }
  last.series->requests->Increment();
  last.series->duration->Observe(Seconds(elapsed));
}

void Metrics::Notification(std::string_view provider, std::string_view mode, api::NotifyResult result) {
  const std::string_view m = ModeLabel(mode);
  NotifySeries& series = notify_series_.Get(provider, [](NotifySeries&) {});
  series.results.at(m == "multi" ? 1 : 0)
      .at(static_cast<std::size_t>(result))
      .Get([&]() -> prometheus::Counter& {
        return notifications_.Add({{"provider", std::string(provider)},
                                   {"mode", std::string(m)},
                                   {"result", std::string(ResultLabel(result))}});
      })
      .Increment();
}

void Metrics::Call(std::string_view provider, std::string_view mode, std::string_view operation,
                   pay::CallOutcome outcome, std::chrono::nanoseconds elapsed) {
  const std::string_view m = ModeLabel(mode);
  const auto labels = [&]() -> std::map<std::string, std::string> {
    return {{"provider", std::string(provider)}, {"mode", std::string(m)}, {"operation", std::string(operation)}};
  };
  CallSeries& series = call_series_.Get(SeriesKey().Add(provider).Add(m).Add(operation).View(), [&](CallSeries& made) {
    made.duration = &provider_duration_.Add(labels(), LatencyBuckets());
  });
  series.calls.at(static_cast<std::size_t>(outcome))
      .Get([&]() -> prometheus::Counter& {
        auto l = labels();
        l.emplace("outcome", OutcomeLabel(outcome));
        return provider_calls_.Add(l);
      })
      .Increment();
  series.duration->Observe(Seconds(elapsed));
}

void Metrics::Moved(ledger::State from, ledger::State to) {
  move_series_.at(static_cast<std::size_t>(from))
      .at(static_cast<std::size_t>(to))
      .Get([&]() -> prometheus::Counter& {
        return ledger_moves_.Add(
            {{"from", std::string(ledger::StateName(from))}, {"to", std::string(ledger::StateName(to))}});
      })
      .Increment();
}

void Metrics::Conflict() { ledger_conflicts_.Increment(); }

void Metrics::SecondPayment(int32_t pay_mode, int32_t mode, bool refunded) {
  // Rare: the family finds the series of a label set it has.
  second_payments_
      .Add({{"provider", pay_mode == 0 ? "alipay" : "wechatpay"},
            {"mode", mode == 0 ? "single" : "multi"},
            {"refunded", refunded ? "true" : "false"}})
      .Increment();
}

void Metrics::Refused(std::string_view what) {
  static constexpr std::string_view kFacts[] = {"amount", "app_id", "mch_id", "sub_merchant", "trade"};
  std::size_t i = 0;
  while (i + 1 < std::size(kFacts) && kFacts[i] != what) ++i;
  refused_series_.at(i)
      .Get([&]() -> prometheus::Counter& { return ledger_refused_.Add({{"fact", std::string(kFacts[i])}}); })
      .Increment();
}

void Metrics::RefundOutcome(int32_t pay_mode, int32_t mode, std::string_view outcome) {
  // Few and rare: the family finds the series of a label set it has.
  refunds_
      .Add({{"provider", pay_mode == 0 ? "alipay" : "wechatpay"},
            {"mode", mode == 0 ? "single" : "multi"},
            {"outcome", std::string(outcome)}})
      .Increment();
}

void Metrics::Outbox(int64_t pending, std::chrono::seconds oldest) {
  outbox_pending_.Set(static_cast<double>(pending));
  outbox_oldest_.Set(static_cast<double>(oldest.count()));
}

}  // namespace paysvc::metrics
