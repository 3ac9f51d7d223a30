#pragma once
// Health lives beside the freshness table that keeps it.
#include "sdk/data/freshness.h"
