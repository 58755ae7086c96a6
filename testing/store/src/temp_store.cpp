/*
 * Opens a keyed store in a temporary folder, hands it to an actor and keeps the spawned handle;
 * shutdown and scalar each run one handle call to its end.
 */
#include "mivo_testing/temp_store.hpp"

#include <gtest/gtest.h>

#include "agent_store/db.hpp"

namespace mivo_testing {

TempStore::TempStore() : dir_("mivo-store") {
    const std::string path = (dir_ / "mivo-agent.db").string();
    auto store = agent_store::Store::open_or_create_with_key(path, "test store key");
    if (!store.has_value()) {
        ADD_FAILURE() << store.error().display();
        // ADD_FAILURE only records the failure, so abort keeps the code below from using a missing
        // store.
        std::abort();
    }
    auto actor = agent_store::StoreActor::from_store(std::move(*store), path);
    if (!actor.has_value()) {
        ADD_FAILURE() << actor.error().display();
        std::abort();
    }
    handle_.emplace(agent_store::spawn(std::move(*actor)));
}

TempStore::~TempStore() { shutdown(); }

void TempStore::shutdown() {
    // The destructor calls this again after a test's own shutdown.
    if (shut_) return;
    shut_ = true;
    run_to_end(handle_->shutdown());
}

// A failed query comes back as "error: ..." text rather than an exception. A first value that is
// not text gives "", so a query for a number has to cast it.
std::string TempStore::scalar(std::string sql, std::string param) const {
    auto rows = run_to_end(handle_->query(std::move(sql), agent_store::sql_values(std::move(param))));
    if (!rows.has_value()) return "error: " + rows.error().display();
    if (rows->empty() || rows->front().empty() || !rows->front().front().is_text()) return "";
    return rows->front().front().text();
}

}  // namespace mivo_testing
