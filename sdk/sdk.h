#pragma once
// What module authors include: the names of the module contract and of the
// world model that a module needs, under one namespace.
#include "sdk/data/downsample.h"
#include "sdk/data/series.h"
#include "sdk/model/matcher.h"
#include "sdk/model/record.h"
#include "sdk/model/ref.h"
#include "sdk/model/value.h"
#include "sdk/module/action.h"
#include "sdk/module/eventlog.h"
#include "sdk/module/module.h"
#include "sdk/module/registry.h"
#include "sdk/module/tracker.h"
#include "sdk/secret_options.h"

namespace vantrel::sdk {

using module::CompareEdgeKeys;
using module::DurationParam;
using module::ErrNotOffered;
using module::IntParam;
using module::NewEventLog;
using module::Register;

using model::Bool;
using model::List;
using model::NewEntityRef;
using model::Number;
using model::ParseTrafficUnit;
using model::String;
using model::Time;

using data::Downsample;
using data::NewRing;
using data::StepFor;

using model::ErrNoEntity;
// The matcher's "several entities that are not the same".
inline const base::Error& ErrAmbiguous = model::ErrNotSame;

}  // namespace vantrel::sdk
