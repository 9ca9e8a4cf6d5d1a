/*
 * Tests the intrusive list helpers: singly linked lists through next, dlist with first and last
 * ends and previous links, list_queue with first and last, and the _via forms that take a member
 * pointer as the link, so one record can be in two lists. Elements live in test arrays; the
 * helpers only relink them, and clear and remove_if hand each removed element to a caller's
 * function.
 */
#include "core/list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct item {
  item* next;
  int value;
};

struct ditem {
  ditem* next;
  ditem* previous;
  int value;
};

std::vector<int> values(const item* first) {
  std::vector<int> v;
  for (; first; first = first->next) v.push_back(first->value);
  return v;
}

// Also walks backward from last; agreement shows that previous links and last are kept consistent.
template <class T>
std::vector<int> dvalues(const dlist<T>& list) {
  std::vector<int> v;
  for (const T* e = list.first; e; e = e->next) v.push_back(e->value);
  // the backward walk must agree
  std::vector<int> back;
  for (const T* e = list.last; e; e = e->previous) back.insert(back.begin(), e->value);
  EXPECT_EQ(v, back);
  return v;
}

TEST(list, push_append_pop_count_last) {
  item items[4] = {{nullptr, 1}, {nullptr, 2}, {nullptr, 3}, {nullptr, 4}};
  item* head = nullptr;
  // An empty list has count 0 and no last element, and popping it returns nullptr.
  EXPECT_EQ(list_count(head), 0u);
  EXPECT_EQ(list_last(head), nullptr);
  EXPECT_EQ(list_pop_front(&head), nullptr);
  list_append(&head, &items[1]);
  list_append(&head, &items[2]);
  list_push_front(&head, &items[0]);
  EXPECT_EQ(values(head), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(list_count(head), 3u);
  EXPECT_EQ(list_last(head), &items[2]);
  // Returns the element that used to follow, items[1].
  EXPECT_EQ(list_insert_after(&items[0], &items[3]), &items[1]);
  EXPECT_EQ(values(head), (std::vector<int>{1, 4, 2, 3}));
  // Unlinks items[3], the element right after items[0].
  list_unlink_next(&items[0], &items[3]);
  EXPECT_EQ(values(head), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(list_pop_front(&head), &items[0]);
  // The popped element's next is cleared.
  EXPECT_EQ(items[0].next, nullptr);
  EXPECT_EQ(values(head), (std::vector<int>{2, 3}));
}

TEST(list, remove) {
  item items[3] = {{nullptr, 1}, {nullptr, 2}, {nullptr, 3}};
  item outsider = {nullptr, 9};
  item* head = nullptr;
  for (auto& i : items) list_append(&head, &i);
  // An element not in the list gives nullptr and leaves the list as it was.
  EXPECT_EQ(list_remove(&head, &outsider), nullptr);
  EXPECT_EQ(list_remove(&head, &items[1]), &items[1]);
  EXPECT_EQ(values(head), (std::vector<int>{1, 3}));
  EXPECT_EQ(list_remove(&head, &items[0]), &items[0]);
  EXPECT_EQ(list_remove(&head, &items[2]), &items[2]);
  EXPECT_EQ(head, nullptr);
}

TEST(list, clear_hands_every_element_over) {
  item items[3] = {{nullptr, 1}, {nullptr, 2}, {nullptr, 3}};
  item* head = nullptr;
  for (auto& i : items) list_append(&head, &i);
  std::vector<int> freed;
  // Elements are handed over in list order.
  list_clear(&head, [&](item* e) { freed.push_back(e->value); });
  EXPECT_EQ(freed, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(head, nullptr);
}

TEST(list, remove_if_counts_kept_elements) {
  item items[6];
  item* head = nullptr;
  for (int i = 0; i < 6; i++) {
    items[i] = {nullptr, i};
    list_append(&head, &items[i]);
  }
  // drop odd values; also keep at most 2 elements
  std::vector<int> removed;
  std::vector<size_t> indexes;
  // The predicate gets the count kept so far and returns true to remove. Trace: 0 kept (kept 1), 1
  // odd, 2 kept (kept 2), 3 odd, 4 removed since kept >= 2, 5 odd, giving indexes 0,1,1,2,2,2. The
  // result, 4, is the number removed.
  size_t n = list_remove_if(
      &head, 2,
      [&](item* e, size_t kept, int limit) {
        indexes.push_back(kept);
        return e->value % 2 == 1 || kept >= size_t(limit);
      },
      [&](item* e) { removed.push_back(e->value); });
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(values(head), (std::vector<int>{0, 2}));
  EXPECT_EQ(removed, (std::vector<int>{1, 3, 4, 5}));
  EXPECT_EQ(indexes, (std::vector<size_t>{0, 1, 1, 2, 2, 2}));
}

TEST(list, concat) {
  item items[4] = {{nullptr, 1}, {nullptr, 2}, {nullptr, 3}, {nullptr, 4}};
  item *head = nullptr, *other = nullptr;
  // Concatenating two empty lists leaves both empty. Otherwise other moves onto head's end and is
  // emptied.
  list_concat(&head, &other);
  EXPECT_EQ(head, nullptr);
  list_append(&other, &items[2]);
  list_append(&other, &items[3]);
  list_concat(&head, &other);
  EXPECT_EQ(values(head), (std::vector<int>{3, 4}));
  EXPECT_EQ(other, nullptr);
  item* front = nullptr;
  list_append(&front, &items[0]);
  list_append(&front, &items[1]);
  list_concat(&front, &head);
  EXPECT_EQ(values(front), (std::vector<int>{1, 2, 3, 4}));
}

TEST(list, insert_sorted) {
  // ascending, duplicates refused
  auto compare = [](item* e, item* added) { return e->value > added->value ? 1 : e->value == added->value ? -1 : 0; };
  struct {
    std::vector<int> inserts;
    std::vector<int> expected;
    std::vector<bool> linked;
  } cases[] = {
      {{5, 1, 3}, {1, 3, 5}, {true, true, true}},
      {{1, 2, 3}, {1, 2, 3}, {true, true, true}},
      {{3, 3, 2}, {2, 3}, {true, false, true}},
  };
  for (const auto& c : cases) {
    std::vector<item> storage(c.inserts.size());
    item* head = nullptr;
    for (size_t i = 0; i < c.inserts.size(); i++) {
      storage[i] = {nullptr, c.inserts[i]};
      EXPECT_EQ(list_insert_sorted(&head, &storage[i], compare), c.linked[i]) << "insert " << i;
    }
    EXPECT_EQ(values(head), c.expected);
  }
}

TEST(dlist, push_append_pop_unlink) {
  ditem items[4];
  for (int i = 0; i < 4; i++) items[i] = {nullptr, nullptr, i};
  dlist<ditem> list;
  EXPECT_EQ(dlist_pop_front(&list), nullptr);
  dlist_append(&list, &items[1]);
  dlist_append(&list, &items[2]);
  dlist_push_front(&list, &items[0]);
  dlist_append(&list, &items[3]);
  EXPECT_EQ(dvalues(list), (std::vector<int>{0, 1, 2, 3}));
  dlist_unlink(&list, &items[2]);
  EXPECT_EQ(dvalues(list), (std::vector<int>{0, 1, 3}));
  dlist_unlink(&list, &items[3]);
  // Unlinking the tail moves last back to items[1].
  EXPECT_EQ(list.last, &items[1]);
  EXPECT_EQ(dlist_pop_front(&list), &items[0]);
  EXPECT_EQ(dvalues(list), (std::vector<int>{1}));
  // Removing the only element clears both ends.
  dlist_unlink(&list, &items[1]);
  EXPECT_EQ(list.first, nullptr);
  EXPECT_EQ(list.last, nullptr);
}

TEST(dlist, insert_after) {
  ditem items[4];
  for (int i = 0; i < 4; i++) items[i] = {nullptr, nullptr, i};
  dlist<ditem> list;
  // A null position means the front. The cast gives the null the element type so the template can
  // deduce it.
  dlist_insert_after(&list, static_cast<ditem*>(nullptr), &items[2]);  // into an empty list
  dlist_insert_after(&list, &items[2], &items[3]);                     // after the last
  dlist_insert_after(&list, static_cast<ditem*>(nullptr), &items[0]);  // first
  dlist_insert_after(&list, &items[0], &items[1]);                     // in the middle
  EXPECT_EQ(dvalues(list), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(list.last, &items[3]);
}

TEST(list_queue, first_in_first_out) {
  item items[3];
  for (int i = 0; i < 3; i++) items[i] = {nullptr, i};
  list_queue<item> queue;
  // Popping an empty queue returns nullptr.
  EXPECT_EQ(list_queue_pop(&queue), nullptr);
  list_queue_append(&queue, &items[0]);
  list_queue_append(&queue, &items[1]);
  EXPECT_EQ(list_queue_pop(&queue), &items[0]);
  list_queue_append(&queue, &items[2]);
  EXPECT_EQ(values(queue.first), (std::vector<int>{1, 2}));
  EXPECT_EQ(queue.last, &items[2]);
  EXPECT_EQ(list_queue_pop(&queue), &items[1]);
  EXPECT_EQ(list_queue_pop(&queue), &items[2]);
  // Popping the last element clears both first and last.
  EXPECT_EQ(queue.first, nullptr);
  EXPECT_EQ(queue.last, nullptr);
  list_queue_append(&queue, &items[0]);  // usable again once emptied
  EXPECT_EQ(queue.first, &items[0]);
  EXPECT_EQ(queue.last, &items[0]);
}

// A record in two lists at once: each list goes through its own link.
struct two_lists {
  // Two independent links: by_next uses next and descending uses other_next.
  two_lists* next;
  two_lists* other_next;
  int value;
};

std::vector<int> other_values(const two_lists* first) {
  std::vector<int> v;
  for (; first; first = first->other_next) v.push_back(first->value);
  return v;
}

TEST(list, through_another_link) {
  two_lists items[4];
  for (int i = 0; i < 4; i++) items[i] = {nullptr, nullptr, i};
  two_lists* by_next = nullptr;
  two_lists* descending = nullptr;
  // Returns 0 while the element is greater and 1 otherwise, so each added item goes before the
  // first smaller one and the list descends.
  auto higher_first = [](const two_lists* element, const two_lists* added) { return element->value > added->value ? 0 : 1; };
  for (auto& item : items) {
    list_append(&by_next, &item);
    EXPECT_TRUE(list_insert_sorted_via<&two_lists::other_next>(&descending, &item, higher_first));
  }
  EXPECT_EQ(other_values(descending), (std::vector<int>{3, 2, 1, 0}));
  EXPECT_EQ(list_count(by_next), 4u) << "the other list is untouched";
  EXPECT_EQ(list_remove_via<&two_lists::other_next>(&descending, &items[2]), &items[2]);
  // Already unlinked, so the second removal finds nothing.
  EXPECT_EQ(list_remove_via<&two_lists::other_next>(&descending, &items[2]), nullptr);
  EXPECT_EQ(other_values(descending), (std::vector<int>{3, 1, 0}));
  two_lists* removed = nullptr;
  // This form has no extra argument. The odd values go in list order, 3 then 1, and pushing each
  // to the front of removed gives 1, 3.
  EXPECT_EQ(list_remove_if_via<&two_lists::other_next>(
                &descending, [](const two_lists* e) { return e->value % 2 == 1; },
                [&](two_lists* e) { list_push_front_via<&two_lists::other_next>(&removed, e); }),
            2u);
  EXPECT_EQ(other_values(descending), (std::vector<int>{0}));
  EXPECT_EQ(other_values(removed), (std::vector<int>{1, 3}));
  // Changes through other_next leave the next chain at all four elements.
  EXPECT_EQ(list_count(by_next), 4u);
}

} // namespace
