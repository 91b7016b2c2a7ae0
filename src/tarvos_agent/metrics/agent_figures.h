// The agent's own figures in the exposition: per active server the values sent,
// dropped and waiting, the endpoint's refused connections, the time the scrape spent
// evaluating items, and whether each item gave a value.
#pragma once

#include <cstdint>
#include <vector>

#include "exposition.h"
#include "item_evaluation.h"

// The families of the default set written here.
std::vector<const char*> agent_family_names();

// The name of the family that is written whatever the set (one series per key).
constexpr const char* ITEM_UP_FAMILY = "tarvos_item_up";

// Writes the agent families of the default set.
void write_agent_families(exposition_writer& writer, const scrape_evaluation& evaluation, uint64_t refused_connections);

// Writes tarvos_item_up: 1 for each key that gave a value, 0 for each that failed.
void write_item_up(exposition_writer& writer, const scrape_evaluation& evaluation);
