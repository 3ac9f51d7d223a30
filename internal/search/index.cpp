#include "internal/search/index.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "internal/search/fuzzy/fuzzy.h"
#include "internal/search/summary.h"

namespace vantrel::search {

Index::Index(std::vector<std::string> attrs) : attrs_(std::move(attrs)) { publish(); }

std::shared_ptr<Index> New(std::vector<std::string> attrs) { return std::make_shared<Index>(std::move(attrs)); }

void Index::Update(model::SnapshotPtr snap) {
  {
    std::lock_guard g(mu_);
    queue_.push_back(std::move(snap));
  }
  (void)wake_.TrySend(true);  // a full queue means a wake-up is already due
}

bool Index::Busy() const {
  std::lock_guard g(mu_);
  return !queue_.empty() || applying_;
}

void Index::Run(const base::Context& ctx) {
  std::vector<model::SnapshotPtr> batch;
  for (;;) {
    if (!wake_.Recv(ctx)) return;
    {
      std::lock_guard g(mu_);
      batch.swap(queue_);
      applying_ = true;
    }
    const bool done = applyAll(batch, ctx);
    std::lock_guard g(mu_);
    applying_ = false;
    if (!done) {
      // Put back in front of what came meanwhile, for the next Run.
      batch.insert(batch.end(), std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.swap(batch);
      batch.clear();
      (void)wake_.TrySend(true);
      return;
    }
    batch.clear();
  }
}

void Index::Apply(model::SnapshotPtr snap) { (void)applyAll({std::move(snap)}, base::Context()); }

IndexStats Index::Stats() const {
  return {generations_.load(std::memory_order_relaxed), resyncs_.load(std::memory_order_relaxed),
          copied_.load(std::memory_order_relaxed)};
}

// A stop part-way leaves texts_ and pending_ agreeing with each other and
// the chunks unpublished: the same batch applied again restates nothing twice
// and writes what is still pending.
bool Index::applyAll(const std::vector<model::SnapshotPtr>& batch, const base::Context& ctx) {
  if (batch.empty()) return true;
  const model::Snapshot& last = *batch.back();
  bool inOrder = true;
  uint64_t v = version_;
  for (const auto& s : batch) inOrder = inOrder && s->Version() == ++v;
  if (inOrder) {
    for (const auto& s : batch) {
      if (!diff(*s, last, ctx)) return false;
    }
  } else {
    if (!resync(last, ctx)) return false;
    resyncs_.fetch_add(1, std::memory_order_relaxed);
  }
  return commit(last, ctx);
}

bool Index::diff(const model::Snapshot& snap, const model::Snapshot& last, const base::Context& ctx) {
  const model::Diff& d = snap.Diff();
  size_t n = 0;
  for (const auto* refs : {&d.Removed, &d.Added, &d.Changed}) {
    for (const model::EntityRef& ref : *refs) {
      if (++n % kPoll == 0 && ctx.Done()) return false;
      restate(ref, last);
    }
  }
  return true;
}

// Entities are restated from the newest snapshot of the batch, so one touched
// by several snapshots ends in its newest state.
void Index::restate(const model::EntityRef& ref, const model::Snapshot& last) {
  if (const model::Entity* e = last.Entity(ref)) {
    fields(*e);
    set(ref, next_);
  } else {
    set(ref, {});
  }
}

bool Index::resync(const model::Snapshot& last, const base::Context& ctx) {
  texts_.reserve(static_cast<size_t>(last.Len()));
  pending_.reserve(static_cast<size_t>(last.Len()) * 2);
  size_t n = 0;
  if (!last.Entities([&](const model::Entity& e) {
        if (++n % kPoll == 0 && ctx.Done()) return false;
        fields(e);
        set(e.Ref, next_);
        return true;
      }))
    return false;
  gone_.clear();
  for (const auto& [ref, texts] : texts_) {
    if (++n % kPoll == 0 && ctx.Done()) return false;
    if (!last.Entity(ref)) gone_.push_back(ref);
  }
  for (const model::EntityRef& ref : gone_) set(ref, {});
  gone_.clear();
  return true;
}

void Index::fields(const model::Entity& e) {
  next_.clear();
  auto add = [&](std::string_view t) {
    if (!t.empty() && std::find(next_.begin(), next_.end(), t) == next_.end()) next_.push_back(t);
  };
  add(e.Name);
  if (auto parts = model::ParseEntityRef(e.Ref.view())) {
    parts_ = std::move(*parts);
    add(parts_.Native());
  }
  for (const std::string& key : attrs_) {
    auto it = e.Attrs.find(key);
    if (it != e.Attrs.end() && it->second.Type() == model::Type::String) add(it->second.Str());
  }
}

void Index::set(const model::EntityRef& ref, std::span<const std::string_view> next) {
  auto it = texts_.find(ref);
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& old = it == texts_.end() ? kNone : it->second;
  if (std::equal(old.begin(), old.end(), next.begin(), next.end())) return;
  auto touch = [&](std::string_view text) {
    auto p = pending_.find(text);
    if (p == pending_.end()) p = pending_.emplace(std::string(text), std::vector<model::EntityRef>{}).first;
    p->second.push_back(ref);
  };
  for (const std::string& t : old) {
    if (std::find(next.begin(), next.end(), t) == next.end()) touch(t);
  }
  for (std::string_view t : next) {
    if (std::find(old.begin(), old.end(), t) == old.end()) touch(t);
  }
  if (next.empty()) {
    texts_.erase(it);
  } else if (it == texts_.end()) {
    texts_.emplace(ref, std::vector<std::string>(next.begin(), next.end()));
  } else {
    it->second.assign(next.begin(), next.end());
  }
}

bool Index::holds(const model::EntityRef& ref, std::string_view text) const {
  auto it = texts_.find(ref);
  return it != texts_.end() && std::find(it->second.begin(), it->second.end(), text) != it->second.end();
}

bool Index::commit(const model::Snapshot& last, const base::Context& ctx) {
  // Each text leaves pending_ once written.
  size_t n = 0;
  for (auto it = pending_.begin(); it != pending_.end(); it = pending_.erase(it)) {
    if (++n % kPoll == 0 && ctx.Done()) return false;
    write(it->first, it->second);
  }
  // Clearing costs the bucket count: after a resync the map is let go, so
  // that small commits do not pay for the large one.
  if (pending_.bucket_count() > 4 * kChunkSlots) {
    textMap<std::vector<model::EntityRef>>().swap(pending_);
  } else {
    pending_.clear();
  }
  version_ = last.Version();
  publish();
  return true;
}

// Brings the slot of text in line with the entities that hold it now: of the
// entities touched in the batch, those that hold it are added and the others
// dropped; a slot left without entities is freed.
void Index::write(const std::string& text, std::vector<model::EntityRef>& touched) {
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  gain_.clear();
  lose_.clear();
  for (model::EntityRef& ref : touched) (holds(ref, text) ? gain_ : lose_).push_back(std::move(ref));

  int32_t id;
  if (auto found = ids_.find(text); found != ids_.end()) {
    id = found->second;
  } else if (gain_.empty()) {
    return;
  } else {
    id = alloc(text);
  }
  Chunk& c = writable(static_cast<size_t>(id) / kChunkSlots);
  const int s = id % kChunkSlots;
  auto next = std::make_shared<Slot>();
  if (const Slot* old = c.slot[s].get()) {
    std::vector<model::EntityRef> kept;
    kept.reserve(old->refs.size());
    std::set_difference(old->refs.begin(), old->refs.end(), lose_.begin(), lose_.end(), std::back_inserter(kept));
    next->refs.reserve(kept.size() + gain_.size());
    std::set_union(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()), gain_.begin(),
                   gain_.end(), std::back_inserter(next->refs));
  } else {
    next->refs = gain_;
  }
  if (next->refs.empty()) {
    c.mask[s] = 0;
    c.setSig(s, Signature{});
    c.lead[s] = 0;
    c.len[s] = 0;
    c.slot[s].reset();
    ids_.erase(text);
    free_.push_back(id);
    return;
  }
  next->text = text;
  c.slot[s] = std::move(next);
}

int32_t Index::alloc(const std::string& text) {
  int32_t id;
  if (free_.empty()) {
    const size_t c = chunks_.size();
    chunks_.push_back(std::make_shared<Chunk>());
    own_.push_back(round_);
    id = static_cast<int32_t>(c * kChunkSlots);
    for (int32_t j = kChunkSlots - 1; j >= 1; j--) free_.push_back(id + j);
  } else {
    id = free_.back();
    free_.pop_back();
  }
  ids_.emplace(text, id);
  Chunk& c = writable(static_cast<size_t>(id) / kChunkSlots);
  const int s = id % kChunkSlots;
  Summary sum = summarize(text);
  c.mask[s] = sum.mask;
  c.setSig(s, sum.sig);
  c.len[s] = static_cast<uint32_t>(std::min<size_t>(text.size(), UINT32_MAX));
  c.lead[s] = static_cast<uint8_t>(fuzzy::Lead(text));
  return id;
}

// A chunk not written since the last publication may be part of it: it is
// copied before its first write.
Chunk& Index::writable(size_t c) {
  if (own_[c] != round_) {
    chunks_[c] = std::make_shared<Chunk>(*chunks_[c]);
    own_[c] = round_;
    copied_.fetch_add(1, std::memory_order_relaxed);
  }
  return *chunks_[c];
}

void Index::publish() {
  std::vector<std::shared_ptr<const Chunk>> list(chunks_.begin(), chunks_.end());
  cur_.Store(std::make_shared<const Generation>(std::move(list), static_cast<int64_t>(attrs_.size()) + 2, version_));
  round_++;
  generations_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace vantrel::search
