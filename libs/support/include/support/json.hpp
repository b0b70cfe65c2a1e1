#pragma once
// Strict JSON: values, the three reading sources, writers and record mapping.
#include "support/json/error.hpp"
#include "support/json/record.hpp"
#include "support/json/source.hpp"
#include "support/json/value.hpp"
#include "support/json/writer.hpp"
