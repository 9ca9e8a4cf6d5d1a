// Intrusive lists: singly linked records whose first field is their `next`
// link, and doubly linked records that start with `next` and `previous`.
#pragma once
#include <concepts>
#include <cstddef>

// Any record with a `T* next` member; by convention it is the first field.
template <class T>
concept list_element = requires(T* t) {
  { t->next } -> std::same_as<T*&>;
};

// A list is a head pointer holding the first element (nullptr when empty):
//   struct event { event* next; ... };  event* events = nullptr;
//   list_append(&events, e);
// None of these functions allocate, free or lock.

template <list_element T>
size_t list_count(const T* first) {
  size_t n = 0;
  for (; first; first = first->next) n++;
  return n;
}

// Last element, or nullptr for an empty list.
template <list_element T>
T* list_last(T* first) {
  if (!first) return nullptr;
  while (first->next) first = first->next;
  return first;
}

// Link `added` right after `element`; returns the former next of `element`.
template <list_element T>
T* list_insert_after(T* element, T* added) {
  T* former = element->next;
  added->next = former;
  element->next = added;
  return former;
}

// ---- lists through another link ----------------------------------------------
// Records that sit in several lists at once have a link per list; these forms
// take the link member: list_push_front_via<&entry::dir_next>(&dir->entries, e).

template <auto Link, class T>
void list_push_front_via(T** head, T* added) {
  added->*Link = *head;
  *head = added;
}

// Unlink `element`; returns it when it was in the list, else nullptr.
template <auto Link, class T>
T* list_remove_via(T** head, T* element) {
  for (T** link = head; *link; link = &((*link)->*Link)) {
    if (*link == element) {
      *link = element->*Link;
      element->*Link = nullptr;
      return element;
    }
  }
  return nullptr;
}

// As list_insert_sorted below.
template <auto Link, class T, class C>
bool list_insert_sorted_via(T** head, T* added, C&& compare) {
  T** link = head;
  for (; *link; link = &((*link)->*Link)) {
    int order = compare(*link, added);
    if (order < 0) return false;
    if (order > 0) break;
  }
  added->*Link = *link;
  *link = added;
  return true;
}

// Unlink every element for which predicate(element) is true and pass it to
// `function`. Returns the number removed.
template <auto Link, class T, class P, class F>
size_t list_remove_if_via(T** head, P&& predicate, F&& function) {
  size_t removed = 0;
  T** link = head;
  while (T* e = *link) {
    if (predicate(e)) {
      *link = e->*Link;
      e->*Link = nullptr;
      function(e);
      removed++;
    } else {
      link = &(e->*Link);
    }
  }
  return removed;
}

// ---- lists through `next` -------------------------------------------------------

template <list_element T>
void list_push_front(T** head, T* added) {
  list_push_front_via<&T::next>(head, added);
}

template <list_element T>
void list_append(T** head, T* added) {
  added->next = nullptr;
  T** link = head;
  while (*link) link = &(*link)->next;
  *link = added;
}

// First element, unlinked, or nullptr when empty.
template <list_element T>
T* list_pop_front(T** head) {
  T* first = *head;
  if (first) {
    *head = first->next;
    first->next = nullptr;
  }
  return first;
}

// Unlink `element`; returns it when it was in the list, else nullptr.
template <list_element T>
T* list_remove(T** head, T* element) {
  return list_remove_via<&T::next>(head, element);
}

// Unlink `next`, which must be the element following `element`.
template <list_element T>
void list_unlink_next(T* element, T* next) {
  element->next = next->next;
  next->next = nullptr;
}

// Pop every element and pass it to `function` (for example tracked_free).
template <list_element T, class F>
void list_clear(T** head, F&& function) {
  while (T* e = list_pop_front(head)) function(e);
}

// Remove every element for which predicate(element, index, argument) is true
// and pass it to `function`; `index` counts the elements kept so far.
// Returns the number removed.
template <list_element T, class A, class P, class F>
size_t list_remove_if(T** head, A argument, P&& predicate, F&& function) {
  size_t kept = 0, removed = 0;
  T** link = head;
  while (T* e = *link) {
    if (predicate(e, kept, argument)) {
      *link = e->next;
      e->next = nullptr;
      function(e);
      removed++;
    } else {
      link = &e->next;
      kept++;
    }
  }
  return removed;
}

// Move every element of `other` to the end of `head`; `other` becomes empty.
template <list_element T>
void list_concat(T** head, T** other) {
  T** link = head;
  while (*link) link = &(*link)->next;
  *link = *other;
  *other = nullptr;
}

// Walk from the front calling compare(element, added): 0 goes on, a positive
// result inserts `added` before that element, a negative one leaves it out.
// At the end `added` is appended. Returns true when `added` was linked in
// (false: the caller still owns it).
template <list_element T, class C>
bool list_insert_sorted(T** head, T* added, C&& compare) {
  return list_insert_sorted_via<&T::next>(head, added, compare);
}

// ---- queues ---------------------------------------------------------------------

// A singly linked list that also knows its last element, for first-in
// first-out queues: appending costs nothing however long it is.
template <class T>
struct list_queue {
  T* first = nullptr;
  T* last = nullptr;
};

template <list_element T>
void list_queue_append(list_queue<T>* queue, T* added) {
  added->next = nullptr;
  if (queue->last) queue->last->next = added;
  else queue->first = added;
  queue->last = added;
}

// First element, unlinked, or nullptr when empty.
template <list_element T>
T* list_queue_pop(list_queue<T>* queue) {
  T* first = list_pop_front(&queue->first);
  if (!queue->first) queue->last = nullptr;
  return first;
}

// ---- double lists -------------------------------------------------------------

// Any record with `T* next` and `T* previous` members (by convention first).
template <class T>
concept dlist_element = list_element<T> && requires(T* t) {
  { t->previous } -> std::same_as<T*&>;
};

// Head of a double list; the users lock it themselves.
template <class T>
struct dlist {
  T* first = nullptr;
  T* last = nullptr;
};

template <dlist_element T>
void dlist_push_front(dlist<T>* list, T* added) {
  added->previous = nullptr;
  added->next = list->first;
  if (list->first) list->first->previous = added;
  else list->last = added;
  list->first = added;
}

template <dlist_element T>
void dlist_append(dlist<T>* list, T* added) {
  added->next = nullptr;
  added->previous = list->last;
  if (list->last) list->last->next = added;
  else list->first = added;
  list->last = added;
}

// Link `added` right after `element`, which must be in `list`; nullptr as
// `element` puts it first.
template <dlist_element T>
void dlist_insert_after(dlist<T>* list, T* element, T* added) {
  if (!element) return dlist_push_front(list, added);
  added->previous = element;
  added->next = element->next;
  if (element->next) element->next->previous = added;
  else list->last = added;
  element->next = added;
}

// Unlink `element`, which must be in `list`.
template <dlist_element T>
void dlist_unlink(dlist<T>* list, T* element) {
  if (element->previous) element->previous->next = element->next;
  else list->first = element->next;
  if (element->next) element->next->previous = element->previous;
  else list->last = element->previous;
  element->next = element->previous = nullptr;
}

// First element, unlinked, or nullptr when empty.
template <dlist_element T>
T* dlist_pop_front(dlist<T>* list) {
  T* first = list->first;
  if (first) dlist_unlink(list, first);
  return first;
}
