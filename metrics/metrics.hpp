// The service's Prometheus metrics: one registry of prometheus-cpp's core
// library, fed by the observer hooks of the bus, the HTTP server, the
// provider clients and the notification routes, and written out in the
// text exposition format for GET /metrics.
//
// Every label takes its values from a fixed set: bus subjects and watcher
// streams from the registrations, HTTP routes from the route table (never
// the raw path), providers, modes, operations and outcomes from the code.
// Projects are left out: their names come from callers, not configuration.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "api/callback.hpp"
#include "api/server.hpp"
#include "comm/bus_observer.hpp"
#include "ledger/ledger.hpp"
#include "ledger/refunds.hpp"
#include "ledger/sync_observer.hpp"
#include "metrics/series.hpp"
#include "pay/call_observer.hpp"
#include "reconcile/observer.hpp"
#include "utils/printer.hpp"

namespace paysvc::metrics {

class Metrics final : public comm::BusObserver,
                      public api::HttpObserver,
                      public api::NotifyObserver,
                      public pay::CallObserver,
                      public ledger::LedgerObserver,
                      public ledger::RefundObserver,
                      public reconcile::RunObserver,
                      public ledger::SyncObserver,
                      public utils::ConsoleObserver {
 public:
  // start: when the process started (paysvc_process_start_time_seconds).
  explicit Metrics(std::chrono::system_clock::time_point start = std::chrono::system_clock::now());
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The whole registry in the text exposition format (version 0.0.4).
  std::string Text() const;

  // comm::BusObserver
  void Request(std::string_view subject, comm::RequestOutcome outcome, std::chrono::nanoseconds elapsed) override;
  void Connection(bool connected) override;
  void WatcherFetch(std::string_view stream, comm::FetchOutcome outcome, uint64_t delivered) override;
  void StreamPush(std::string_view stream, bool ok) override;
  // api::HttpObserver
  void Request(std::string_view method, std::string_view route, int status,
               std::chrono::nanoseconds elapsed) override;
  // api::NotifyObserver
  void Notification(std::string_view provider, std::string_view mode, api::NotifyResult result) override;
  // pay::CallObserver
  void Call(std::string_view provider, std::string_view mode, std::string_view operation, pay::CallOutcome outcome,
            std::chrono::nanoseconds elapsed) override;
  // ledger::LedgerObserver
  void Moved(ledger::State from, ledger::State to) override;
  void Conflict() override;
  void Refused(std::string_view what) override;
  void Outbox(int64_t pending, std::chrono::seconds oldest) override;
  void SecondPayment(int32_t pay_mode, int32_t mode, bool refunded) override;
  // ledger::RefundObserver
  void RefundOutcome(int32_t pay_mode, int32_t mode, std::string_view outcome) override;
  // reconcile::RunObserver (a few statements a day: no series cache)
  void Statement(std::string_view provider, std::string_view mode, reconcile::StatementState state) override;
  void Discrepancy(std::string_view provider, std::string_view mode, reconcile::DiscrepancyKind kind) override;
  void Repaired(std::string_view provider, std::string_view mode, reconcile::RepairOutcome outcome) override;
  // ledger::SyncObserver
  void DuePayments(int64_t count, std::chrono::seconds oldest) override;
  void ClockOff(bool off) override;
  // utils::ConsoleObserver
  void ConsoleDropped(uint64_t texts) override;

  // What GET /metrics is served as.
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

 private:
  // How many values each enumerated label takes.
  static constexpr std::size_t kRequestOutcomes = 4;
  static constexpr std::size_t kCallOutcomes = 5;
  static constexpr std::size_t kNotifyResults = 8;
  static constexpr std::size_t kStreamKinds = 3;

  // Names this object to the threads' caches of series: a cache entry holds
  // it weakly, which keeps its control block, so a later Metrics at the same
  // address never matches an entry of this one.
  const std::shared_ptr<const int> token_ = std::make_shared<const int>(0);
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>& bus_requests_;
  prometheus::Family<prometheus::Histogram>& bus_duration_;
  prometheus::Family<prometheus::Counter>& http_requests_;
  prometheus::Family<prometheus::Histogram>& http_duration_;
  prometheus::Family<prometheus::Counter>& provider_calls_;
  prometheus::Family<prometheus::Histogram>& provider_duration_;
  prometheus::Family<prometheus::Counter>& notifications_;
  prometheus::Family<prometheus::Counter>& pushed_;
  prometheus::Family<prometheus::Counter>& push_failures_;
  prometheus::Family<prometheus::Counter>& fetches_;
  prometheus::Family<prometheus::Counter>& redeliveries_;
  prometheus::Family<prometheus::Counter>& statements_;
  prometheus::Family<prometheus::Counter>& discrepancies_;
  prometheus::Family<prometheus::Counter>& repairs_;
  // The series each hook moves, found once per label set (see series.hpp);
  // enumerated labels index arrays, the others key tables.
  struct BusSeries {
    prometheus::Histogram* duration = nullptr;
    std::array<FirstUse<prometheus::Counter>, kRequestOutcomes> requests;  // by outcome
  };
  struct WatcherSeries {
    std::array<FirstUse<prometheus::Counter>, 2> fetches;  // message, empty
    FirstUse<prometheus::Counter> redeliveries;
  };
  struct HttpSeries {
    prometheus::Counter* requests = nullptr;
    prometheus::Histogram* duration = nullptr;
  };
  struct NotifySeries {
    std::array<std::array<FirstUse<prometheus::Counter>, kNotifyResults>, 2> results;  // by mode, then result
  };
  struct CallSeries {
    prometheus::Histogram* duration = nullptr;
    std::array<FirstUse<prometheus::Counter>, kCallOutcomes> calls;  // by outcome
  };
  SeriesTable<BusSeries> bus_series_;          // by subject
  SeriesTable<WatcherSeries> watcher_series_;  // by stream
  SeriesTable<HttpSeries> http_series_;        // by method, route and status
  SeriesTable<NotifySeries> notify_series_;    // by provider
  SeriesTable<CallSeries> call_series_;        // by provider, mode and operation
  std::array<std::array<FirstUse<prometheus::Counter>, 2>, kStreamKinds> push_series_;  // by kind, then failed

  prometheus::Family<prometheus::Counter>& ledger_moves_;
  prometheus::Family<prometheus::Counter>& ledger_refused_;
  std::array<std::array<FirstUse<prometheus::Counter>, 4>, 4> move_series_;  // by from, then to
  std::array<FirstUse<prometheus::Counter>, 5> refused_series_;              // by fact
  prometheus::Counter& ledger_conflicts_;
  prometheus::Family<prometheus::Counter>& second_payments_;
  prometheus::Gauge& outbox_pending_;
  prometheus::Gauge& outbox_oldest_;
  prometheus::Family<prometheus::Counter>& refunds_;

  prometheus::Gauge& connected_;
  prometheus::Counter& disconnects_;
  prometheus::Counter& reconnects_;
  prometheus::Gauge& sync_due_;
  prometheus::Gauge& sync_oldest_due_;
  prometheus::Gauge& sync_clock_off_;
  prometheus::Counter& console_dropped_;
};

// The label values used for what the hooks report; exposed for tests.
std::string_view OutcomeLabel(comm::RequestOutcome outcome);
std::string_view OutcomeLabel(pay::CallOutcome outcome);
std::string_view ResultLabel(api::NotifyResult result);
// "GET", "POST", … as sent when it is one of the standard methods, else "other".
std::string_view MethodLabel(std::string_view method);
// The route pattern, or "unmatched" for a request no route took.
std::string_view RouteLabel(std::string_view route);
// "succ" for a project's success stream ("<project>-pay-succ"), "fail" for
// its failure stream, "other" for any other stream.
std::string_view StreamKindLabel(std::string_view stream);

}  // namespace paysvc::metrics
