// The agent's own families of the exposition.
#include "agent_figures.h"

#include <string>

#include "active/server_figures.h"
#include "trv/settings.h"

namespace {

// Shared by agent_family_names and write_agent_families, so the announced names and the written
// ones cannot drift apart. A new family has to be added to both functions.
constexpr const char* kSent = "tarvos_agent_values_sent_total";
constexpr const char* kDropped = "tarvos_agent_values_dropped_total";
constexpr const char* kBuffered = "tarvos_agent_buffer_values";
constexpr const char* kRefused = "tarvos_agent_metrics_refused_connections_total";
constexpr const char* kEvaluation = "tarvos_agent_item_evaluation_seconds";

}  // namespace

std::vector<const char*> agent_family_names() { return {kSent, kDropped, kBuffered, kRefused, kEvaluation}; }

void write_agent_families(exposition_writer& writer, const scrape_evaluation& evaluation,
                          uint64_t refused_connections) {
  const std::vector<active_server>& servers = trv_settings().active_servers;
  // Holds a pointer to the live figures, not a copy. Each number is read when its sample is
  // written, so the families of one scrape are not a single snapshot: a value may be sent between
  // reading `sent` and reading `buffered`.
  struct server_row {
    metric_labels labels;
    const server_value_figures* figures;
  };
  std::vector<server_row> rows;
  for (const active_server& server : servers) {
    // The label joins host and port, as in "mon1:9000", so two servers on one host stay separate
    // series.
    rows.push_back({{{"server", server.host + ":" + std::to_string(server.port)}},
                    &server_figures(server.host.c_str(), server.port)});
  }

  // The loops go family by family, not server by server, because the samples of a family must stay
  // together under its heading. With no active servers the three per-server families have headings
  // but no samples.
  writer.family(kSent, "counter", "Values delivered to the active server.");
  for (const server_row& row : rows)
    writer.sample(kSent, row.labels, static_cast<unsigned long long>(row.figures->sent));
  writer.family(kDropped, "counter", "Values dropped from the full buffer before they could be sent.");
  for (const server_row& row : rows) {
    writer.sample(kDropped, row.labels, static_cast<unsigned long long>(row.figures->dropped));
  }
  writer.family(kBuffered, "gauge", "Values waiting in the buffer of the active server.");
  for (const server_row& row : rows) {
    writer.sample(kBuffered, row.labels, static_cast<unsigned long long>(row.figures->buffered.load()));
  }
  writer.family(kRefused, "counter", "Connections to the metrics endpoint refused (peer not allowed, too many).");
  writer.sample(kRefused, {}, static_cast<unsigned long long>(refused_connections));
  writer.family(kEvaluation, "gauge", "Time the last evaluation of the exposition spent evaluating items.");
  writer.sample(kEvaluation, {}, evaluation.seconds_spent());
}

// Reports the outcomes that `evaluation` holds at the time of the call, so it belongs after the
// families whose items should be covered.
void write_item_up(exposition_writer& writer, const scrape_evaluation& evaluation) {
  writer.family(ITEM_UP_FAMILY, "gauge", "Whether the item key gave a value in the last evaluation.");
  for (const auto& [key, ok] : evaluation.outcomes()) {
    writer.sample(ITEM_UP_FAMILY, {{"key", key}}, static_cast<unsigned long long>(ok ? 1 : 0));
  }
}
