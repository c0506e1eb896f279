/*
 * Tests of Sequence, a lazy generator: calling a function that returns Sequence<T> runs nothing,
 * and each next() or range-for step runs the body on the pulling thread up to its next co_yield.
 * Reaching the end, close(), destruction and move-assignment all destroy the suspended body with
 * its locals, which Guard counts through Events. Sequences can also be built from a vector or from
 * a function returning optional, where an empty optional ends them. Exceptions from the body reach
 * the caller unchanged and end the sequence; a pull that overlaps a running pull throws
 * logic_error instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kestrova_protocol/errors.hpp"
#include "kestrova_protocol/utils/sequence.hpp"

namespace kp = kestrova_protocol;
using kp::utils::Sequence;

// The range-for loops below rely on this iterator working with default_sentinel_t as its end;
// because Sequence cannot be copied, each suspended body has exactly one owner.
static_assert(std::input_iterator<Sequence<int>::iterator>);
static_assert(std::sentinel_for<std::default_sentinel_t, Sequence<int>::iterator>);
static_assert(!std::is_copy_constructible_v<Sequence<int>>);

namespace {

// Counts its own destructions: a stand-in for a permit or lock held by a body's local.
struct Guard {
  explicit Guard(int& released) : released(released) {}
  ~Guard() { ++released; }
  int& released;
};

// started shows whether the body has begun running; released counts Guard destructions, that is,
// how many times the body's locals were torn down.
struct Events {
  bool started = false;
  int released = 0;
};

// ev.started is set on the first pull, not at this call; guard lives until the body ends or its
// frame is destroyed, and the body yields 0 to n-1.
Sequence<int> counting(Events& ev, int n) {
  ev.started = true;
  Guard guard(ev.released);
  for (int i = 0; i < n; ++i) co_yield i;
}

struct CustomError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(Sequence, CreatingRunsNothingAndPullsRunUpToTheNextElement) {
  Events ev;
  Sequence<int> seq = counting(ev, 2);
  EXPECT_FALSE(ev.started);
  EXPECT_FALSE(seq.ended());
  EXPECT_EQ(seq.next(), 0);
  EXPECT_TRUE(ev.started);
  EXPECT_EQ(seq.next(), 1);
  EXPECT_EQ(ev.released, 0);
  // The third pull leaves the loop and runs off the body's end, destroying guard before nullopt is
  // returned.
  EXPECT_EQ(seq.next(), std::nullopt);
  EXPECT_EQ(ev.released, 1);  // the body's locals are gone once the end is reached
  EXPECT_TRUE(seq.ended());
  EXPECT_EQ(seq.next(), std::nullopt);
}

TEST(Sequence, ClosingOrDestroyingASuspendedBodyRunsItsCleanUp) {
  Events never_started;
  { Sequence<int> seq = counting(never_started, 3); }
  EXPECT_FALSE(never_started.started);
  EXPECT_EQ(never_started.released, 0);

  Events destroyed;
  {
    Sequence<int> seq = counting(destroyed, 3);
    seq.next();
    EXPECT_EQ(destroyed.released, 0);
  }
  EXPECT_EQ(destroyed.released, 1);

  Events closed;
  Sequence<int> seq = counting(closed, 3);
  seq.next();
  seq.close();
  EXPECT_EQ(closed.released, 1);
  EXPECT_TRUE(seq.ended());
  EXPECT_EQ(seq.next(), std::nullopt);
  seq.close();  // again: nothing more happens
  EXPECT_EQ(closed.released, 1);

  Events replaced;
  Sequence<int> target = counting(replaced, 3);
  target.next();
  target = Sequence<int>::from_vector({7});  // assignment discards the suspended body
  EXPECT_EQ(replaced.released, 1);
  EXPECT_EQ(target.next(), 7);
}

Sequence<int> outer(Events& outer_ev, Events& inner_ev) {
  Guard guard(outer_ev.released);
  // inner is a local of outer's frame, so whatever destroys outer's body also destroys inner and
  // its Guard.
  Sequence<int> inner = counting(inner_ev, 5);
  while (auto v = inner.next()) co_yield *v * 10;
}

TEST(Sequence, AnOwnedInnerSequenceIsDestroyedWithItsOwner) {
  Events outer_ev, inner_ev;
  Sequence<int> seq = outer(outer_ev, inner_ev);
  EXPECT_EQ(seq.next(), 0);
  EXPECT_EQ(seq.next(), 10);
  Sequence<int> moved = std::move(seq);  // the suspended state travels with the object
  EXPECT_TRUE(seq.ended());
  EXPECT_EQ(moved.next(), 20);
  // Closing destroys outer's frame: inner's guard and outer's guard both run, bringing each
  // counter to 1.
  moved.close();
  EXPECT_EQ(inner_ev.released, 1);
  EXPECT_EQ(outer_ev.released, 1);
}

Sequence<int> failing_after(int n, Events& ev) {
  Guard guard(ev.released);
  for (int i = 0; i < n; ++i) co_yield i;
  // With n = 1, the second pull leaves the loop and throws; guard is destroyed during unwinding,
  // so released is already 1 when the caller catches.
  throw CustomError("body failed");
}

Sequence<int> interrupted() {
  co_yield 1;
  throw kp::KeyboardInterrupt{};
}

TEST(Sequence, ExceptionsPropagateUnchangedAndEndTheSequence) {
  Events ev;
  Sequence<int> seq = failing_after(1, ev);
  EXPECT_EQ(seq.next(), 0);
  try {
    seq.next();
    FAIL() << "no exception";
  } catch (const CustomError& e) {
    EXPECT_STREQ(e.what(), "body failed");
  }
  EXPECT_EQ(ev.released, 1);
  EXPECT_TRUE(seq.ended());
  EXPECT_EQ(seq.next(), std::nullopt);

  Sequence<int> ki = interrupted();
  EXPECT_EQ(ki.next(), 1);
  EXPECT_THROW(ki.next(), kp::KeyboardInterrupt);
  EXPECT_TRUE(ki.ended());
}

// Counts copies and moves of the yielded values.
struct Tracked {
  Tracked() = default;
  // Each constructor carries its source's counts forward, so the received value shows the total
  // copies and moves along its path; moved_from marks the source so the body can tell whether its
  // lvalue was moved out.
  Tracked(const Tracked& o) : copies(o.copies + 1), moves(o.moves) {}
  Tracked(Tracked&& o) noexcept : copies(o.copies), moves(o.moves + 1) { o.moved_from = true; }
  Tracked& operator=(const Tracked&) = delete;
  Tracked& operator=(Tracked&&) = delete;
  int copies = 0;
  int moves = 0;
  bool moved_from = false;
};

Sequence<Tracked> yields_lvalue_then_rvalue(bool& lvalue_intact) {
  Tracked local;
  co_yield local;
  lvalue_intact = !local.moved_from;
  co_yield std::move(local);
}

// The element std::string is built from the const char*, so co_yield accepts values convertible to
// T.
Sequence<std::string> converting() { co_yield "text"; }

TEST(Sequence, LvaluesAreCopiedRvaluesMoved) {
  bool lvalue_intact = false;
  Sequence<Tracked> seq = yields_lvalue_then_rvalue(lvalue_intact);
  // Yielding the lvalue costs exactly one copy, yielding std::move(local) none; lvalue_intact is
  // written only when the second pull resumes the body.
  EXPECT_EQ(seq.next()->copies, 1);
  EXPECT_EQ(seq.next()->copies, 0);
  EXPECT_TRUE(lvalue_intact);
  EXPECT_EQ(converting().next(), "text");
}

TEST(Sequence, EmptyFromVectorAndPullAdapter) {
  Sequence<int> empty;
  EXPECT_TRUE(empty.ended());
  EXPECT_EQ(empty.next(), std::nullopt);
  // A default Sequence and one made from an empty std::function both end immediately.
  EXPECT_EQ(Sequence<int>(std::function<std::optional<int>()>{}).next(), std::nullopt);

  std::vector<std::unique_ptr<int>> items;
  items.push_back(std::make_unique<int>(1));
  items.push_back(std::make_unique<int>(2));
  // The elements are moved out of the vector, so move-only types work.
  auto owned = Sequence<std::unique_ptr<int>>::from_vector(std::move(items));
  EXPECT_EQ(*owned.next().value(), 1);
  EXPECT_EQ(*owned.next().value(), 2);
  EXPECT_EQ(owned.next(), std::nullopt);

  int calls = 0;
  // The function is called lazily, once per next() and never at construction; its exception
  // propagates and ends the sequence.
  Sequence<int> pulled([&]() -> std::optional<int> {
    ++calls;
    if (calls == 3) throw CustomError("pull failed");
    return calls;
  });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(pulled.next(), 1);
  EXPECT_EQ(calls, 1);  // one call per pull
  EXPECT_EQ(pulled.next(), 2);
  EXPECT_THROW(pulled.next(), CustomError);
  EXPECT_TRUE(pulled.ended());

  int left = 2;
  Sequence<int> finite([&]() -> std::optional<int> {
    if (left == 0) return std::nullopt;
    return left--;
  });
  std::vector<int> seen;
  // left goes 2, 1, 0, so the loop sees 2 and 1 and stops at the nullopt.
  for (int v : finite) seen.push_back(v);
  EXPECT_EQ(seen, (std::vector<int>{2, 1}));
  EXPECT_TRUE(finite.ended());
}

TEST(Sequence, RangeForAndEarlyBreak) {
  Events ev;
  int sum = 0;
  for (int v : counting(ev, 4)) sum += v;
  EXPECT_EQ(sum, 6);

  Events broken;
  {
    Sequence<int> seq = counting(broken, 100);
    // Breaking leaves the body suspended just after yielding 2; the next pull resumes it and gets
    // 3, and the Guard is released only when seq leaves scope.
    for (int v : seq) {
      if (v == 2) break;
    }
    EXPECT_EQ(broken.released, 0);  // still suspended
    EXPECT_EQ(seq.next(), 3);
  }
  EXPECT_EQ(broken.released, 1);
}

Sequence<std::thread::id> thread_ids() {
  // An endless body: only destruction ends it.
  for (;;) co_yield std::this_thread::get_id();
}

TEST(Sequence, EachPullRunsOnThePullingThread) {
  Sequence<std::thread::id> seq = thread_ids();
  EXPECT_EQ(seq.next(), std::this_thread::get_id());
  std::thread::id other_id, pulled_there;
  std::thread other([&] {
    other_id = std::this_thread::get_id();
    pulled_there = *seq.next();
  });
  other.join();
  EXPECT_EQ(pulled_there, other_id);
  EXPECT_EQ(seq.next(), std::this_thread::get_id());
}

Sequence<int> pulls_itself(Sequence<int>* self) {
  co_yield 1;
  // The inner next() is refused with logic_error while the body runs; the exception leaves the
  // body, so the outer next() throws it and the sequence ends.
  self->next();  // a body resuming its own sequence
}

TEST(Sequence, ResumingWhileRunningIsRefused) {
  Sequence<int> seq;
  // seq is assigned after it is declared so the body receives its own owner's address; nothing
  // runs until the first pull.
  seq = pulls_itself(&seq);
  EXPECT_EQ(seq.next(), 1);
  EXPECT_THROW(seq.next(), std::logic_error);
  EXPECT_TRUE(seq.ended());
}

Sequence<std::string> numbered(int count) {
  // Each element is long and distinct, so a pull that tore a string would show up as malformed
  // text.
  for (int i = 0; i < count; ++i) co_yield "element " + std::to_string(i) + " of a text too long to be stored inline";
}

// Two threads pulling one sequence at once: each pull either takes the next element whole or
// is refused, so between them they get every element exactly once, whatever the interleaving.
TEST(Sequence, OverlappingPullsFromTwoThreadsAreRefusedNeverCorrupting) {
  constexpr int kCount = 200'000;
  Sequence<std::string> seq = numbered(kCount);
  // ready acts as a spin barrier: each thread increments it and waits for both, so the pulls start
  // overlapping.
  std::atomic<int> ready{0};
  struct Pulled {
    std::vector<std::string> items;
    int refused = 0;
    int wrong_text = 0;
  };
  auto pull_all = [&](Pulled& out) {
    ++ready;
    while (ready < 2) {
    }
    for (;;) {
      try {
        std::optional<std::string> item = seq.next();
        if (!item) return;
        out.items.push_back(std::move(*item));
      } catch (const std::logic_error& e) {
        ++out.refused;
        // A refusal must carry exactly this message; any other logic_error text counts as
        // wrong_text.
        if (std::string(e.what()) != "sequence resumed while it runs") ++out.wrong_text;
      }
    }
  };
  Pulled first, second;
  std::thread other([&] { pull_all(second); });
  pull_all(first);
  other.join();

  std::vector<int> times_seen(kCount, 0);
  int malformed = 0;
  for (const Pulled* pulled : {&first, &second}) {
    for (const std::string& item : pulled->items) {
      // "element <i> of ...": the index, then the whole text must match.
      const int i = std::atoi(item.c_str() + std::min<std::size_t>(item.size(), 8));
      if (i < 0 || i >= kCount || item != "element " + std::to_string(i) + " of a text too long to be stored inline") {
        ++malformed;
      } else {
        ++times_seen[i];
      }
    }
  }
  EXPECT_EQ(malformed, 0);
  // Together the two checks require every index to be seen exactly once across both threads.
  EXPECT_EQ(std::count(times_seen.begin(), times_seen.end(), 0), 0) << "elements lost";
  EXPECT_EQ(std::count_if(times_seen.begin(), times_seen.end(), [](int n) { return n > 1; }), 0) << "duplicates";
  EXPECT_EQ(first.wrong_text + second.wrong_text, 0);
  EXPECT_TRUE(seq.ended());
}

}  // namespace
