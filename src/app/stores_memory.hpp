// The stores of memories, memory embeddings, maintenance, mining, knowledge bases and documents.
#pragma once

namespace tovarin::app {

struct MemoryStores {};

}  // namespace tovarin::app
