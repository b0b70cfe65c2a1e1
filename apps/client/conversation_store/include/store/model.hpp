#pragma once
// The record model of the conversation_turns JSON columns and of the
// message content inside a turn payload.
#include "store/model/cnode.hpp"
#include "store/model/content_block.hpp"
#include "store/model/context_chunk.hpp"
#include "store/model/inclusion_meta.hpp"
#include "store/model/json_kinds.hpp"
#include "store/model/l3_document.hpp"
#include "store/model/media.hpp"
#include "store/model/message_content.hpp"
#include "store/model/node_kinds.hpp"
#include "store/model/node_payload.hpp"
#include "store/model/policy_snapshot.hpp"
#include "store/model/references.hpp"
#include "store/model/row_error.hpp"
#include "store/model/tool_operation.hpp"
