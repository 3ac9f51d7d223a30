#pragma once
// A list that grows in chunks of about 256 KiB, so that growing never copies
// the whole list or holds twice its size: only the last chunk grows by
// doubling, and at most one chunk is spare. Pointers to elements stay valid
// when the list is moved, and once it is no longer added to.
//
// Not safe to change from two threads; reading from many is.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantrel::file {

template <typename T>
class chunked {
 public:
  static constexpr size_t kChunk = sizeof(T) >= (size_t{256} << 10) ? 1 : (size_t{256} << 10) / sizeof(T);

  template <bool Const>
  class iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const T*, T*>;
    using reference = std::conditional_t<Const, const T&, T&>;
    using list = std::conditional_t<Const, const chunked, chunked>;

    iter() = default;
    iter(list* l, size_t i) : l_(l), i_(i) {}
    reference operator*() const { return (*l_)[i_]; }
    pointer operator->() const { return &(*l_)[i_]; }
    iter& operator++() {
      i_++;
      return *this;
    }
    iter operator++(int) {
      iter was = *this;
      i_++;
      return was;
    }
    bool operator==(const iter& o) const { return i_ == o.i_; }

   private:
    list* l_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = iter<false>;
  using const_iterator = iter<true>;

  size_t size() const { return chunks_.empty() ? 0 : (chunks_.size() - 1) * kChunk + chunks_.back().size(); }
  bool empty() const { return chunks_.empty(); }
  T& operator[](size_t i) { return chunks_[i / kChunk][i % kChunk]; }
  const T& operator[](size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
  T& back() { return chunks_.back().back(); }

  void push_back(T v) {
    if (chunks_.empty() || chunks_.back().size() == kChunk) chunks_.emplace_back();
    std::vector<T>& last = chunks_.back();
    // The last chunk doubles up to the chunk size, never beyond it.
    if (last.size() == last.capacity()) last.reserve(std::min(kChunk, std::max<size_t>(16, last.size() * 2)));
    last.push_back(std::move(v));
  }
  void clear() { chunks_.clear(); }
  // Gives back the last chunk's spare room.
  void shrink_to_fit() {
    if (!chunks_.empty()) chunks_.back().shrink_to_fit();
    chunks_.shrink_to_fit();
  }

  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size()}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  std::vector<std::vector<T>> chunks_;
};

}  // namespace vantrel::file
