// velmo.utils.objects: the intersection of unhashable results (`Find._unhashable_intersection`,
// `Find._unhashable_remove`), by hash where the items allow it.
#include "objects_search.h"

namespace velmo_objects {

// ------------------------------------------------------------------------------------------
// Intersection of unhashable results

/// A set of object identities; the objects are held elsewhere. Prepared for a known list of
/// objects whose addresses lie close together (as records made one after the other do), it is
/// a bitmap over their address range, walked nearly in order; otherwise a hash table.
class IdentitySet {
public:
    void prepare(PyObject *const *items, size_t n) {
        if (n >= 64) {
            uintptr_t lo = UINTPTR_MAX, hi = 0;
            for (size_t i = 0; i < n; ++i) {
                uintptr_t a = (uintptr_t) items[i];
                lo = a < lo ? a : lo;
                hi = a > hi ? a : hi;
            }
            size_t slots = (hi - lo) / 8 + 1; // objects are at least 8-byte aligned and larger
            if (slots / 256 <= n) {
                base_ = lo;
                n_bits_ = slots;
                bits_.assign((slots + 63) / 64, 0);
                return;
            }
        }
        reserve(n);
    }

    /// Adds `o`; false when it was there already.
    bool insert(PyObject *o) {
        size_t bit;
        if (in_bitmap(o, bit)) {
            uint64_t mask = uint64_t(1) << (bit & 63), &word = bits_[bit >> 6];
            if (word & mask) return false;
            word |= mask;
            return true;
        }
        if ((used_ + 1) * 2 > slots_.size()) grow();
        size_t mask = slots_.size() - 1, i = spread(o) & mask;
        while (slots_[i]) {
            if (slots_[i] == o) return false;
            i = (i + 1) & mask;
        }
        slots_[i] = o;
        ++used_;
        return true;
    }
    bool contains(PyObject *o) const {
        size_t bit;
        if (in_bitmap(o, bit)) return (bits_[bit >> 6] >> (bit & 63)) & 1;
        if (slots_.empty()) return false;
        size_t mask = slots_.size() - 1, i = spread(o) & mask;
        while (slots_[i]) {
            if (slots_[i] == o) return true;
            i = (i + 1) & mask;
        }
        return false;
    }
    void reserve(size_t n) {
        size_t want = 16;
        while (want < n * 2) want *= 2;
        if (want > slots_.size()) rehash(want);
    }

private:
    bool in_bitmap(PyObject *o, size_t &bit) const {
        if (bits_.empty()) return false;
        uintptr_t a = (uintptr_t) o;
        if (a < base_ || (a - base_) % 8 || (a - base_) / 8 >= n_bits_) return false;
        bit = (a - base_) / 8;
        return true;
    }
    static size_t spread(PyObject *o) { return (size_t) (((uintptr_t) o >> 4) * 0x9E3779B97F4A7C15ULL >> 16); }
    void grow() { rehash(slots_.empty() ? 16 : slots_.size() * 2); }
    void rehash(size_t size) {
        std::vector<PyObject *> old(size, nullptr);
        old.swap(slots_);
        used_ = 0;
        for (PyObject *o : old)
            if (o) insert(o);
    }
    std::vector<PyObject *> slots_; // the hash table (and what falls outside the bitmap)
    size_t used_ = 0;
    std::vector<uint64_t> bits_;
    uintptr_t base_ = 0;
    size_t n_bits_ = 0;
};

nb::object remove_impl(nb::handle unhashables) {
    nb::object result = new_list();
    IdentitySet seen; // the items of `result`, which holds them
    if (PyList_CheckExact(unhashables.ptr()))
        seen.prepare(PySequence_Fast_ITEMS(unhashables.ptr()), (size_t) PyList_GET_SIZE(unhashables.ptr()));
    Iter items(unhashables);
    nb::object item;
    while (items.next(item))
        if (seen.insert(item.ptr())) append(result, item);
    return result;
}

/// A hash of plain data that agrees with `==`: equal values hash alike. Plain data is built of
/// exact dicts, lists and tuples over exact texts, numbers, bytes, booleans and None; there
/// `==` is an equivalence with no side effects, so equal-hash candidates are all that a
/// membership test needs to compare.
bool plain_hash(PyObject *o, Py_hash_t &h, int depth) {
    PyTypeObject *t = Py_TYPE(o);
    if (t == &PyUnicode_Type && ((PyASCIIObject *) o)->hash != -1) {
        h = ((PyASCIIObject *) o)->hash;
        return true;
    }
    if (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || t == &PyBytes_Type ||
        o == Py_None) {
        h = PyObject_Hash(o);
        if (h == -1) {
            PyErr_Clear();
            return false;
        }
        return true;
    }
    if (depth > 48) return false;
    const Py_uhash_t prime = 1099511628211ULL;
    if (t == &PyTuple_Type || t == &PyList_Type) {
        Py_uhash_t acc = t == &PyTuple_Type ? 0x345678UL : 0x9e3779b9UL;
        Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        PyObject **items = PySequence_Fast_ITEMS(o);
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_hash_t item;
            if (!plain_hash(items[i], item, depth + 1)) return false;
            acc = (acc ^ (Py_uhash_t) item) * prime;
        }
        h = (Py_hash_t) (acc + (Py_uhash_t) n);
        if (h == -1) h = -2;
        return true;
    }
    if (t == &PyDict_Type) {
        Py_uhash_t acc = 0;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(o, &pos, &k, &v)) {
            Py_hash_t hk, hv;
            if (!plain_hash(k, hk, 48) || !plain_hash(v, hv, depth + 1)) return false;
            acc += ((Py_uhash_t) hk * prime) ^ ((Py_uhash_t) hv + 0x7f4a7c15UL);
        }
        h = (Py_hash_t) (acc ^ (Py_uhash_t) PyDict_GET_SIZE(o) ^ 0xd1b54a32UL);
        if (h == -1) h = -2;
        return true;
    }
    return false;
}

/// Asks the processor to fetch the values of a dict whose table is fetched (`prefetch_table`).
inline void prefetch_values(PyObject *o) {
    if (Py_TYPE(o) != &PyDict_Type) return;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(o, &pos, &key, &value)) __builtin_prefetch(value);
}

/// A plain-data hash with the position of its object.
struct Hashed {
    uint64_t hash;
    size_t index;
};

/// The order of `sort_by_hash`: the upper half of the hash (equal hashes are next to each other).
inline uint32_t hash_order(uint64_t hash) { return (uint32_t) (hash >> 32); }

/// Sorts by `hash_order`: for many entries a radix sort, whose passes walk the entries in order
/// (large lists of records do not fit the processor's caches, where a hash table's probes would
/// wait on memory).
void sort_by_hash(std::vector<Hashed> &entries) {
    if (entries.size() < 4096 || entries.size() > UINT32_MAX) { // the radix sort counts in 32 bits
        std::sort(entries.begin(), entries.end(),
                  [](const Hashed &a, const Hashed &b) { return hash_order(a.hash) < hash_order(b.hash); });
        return;
    }
    std::vector<Hashed> other(entries.size());
    std::vector<uint32_t> count(1 << 16);
    for (int shift = 32; shift < 64; shift += 16) {
        std::fill(count.begin(), count.end(), 0);
        for (const Hashed &e : entries) ++count[(e.hash >> shift) & 0xFFFF];
        uint32_t total = 0;
        for (uint32_t &c : count) {
            uint32_t n = c;
            c = total;
            total += n;
        }
        for (const Hashed &e : entries) other[count[(e.hash >> shift) & 0xFFFF]++] = e;
        entries.swap(other);
    }
}

/// One list after the first, answering `item in list` with identity first, then equality. Its
/// elements are read in place while no Python code can run; `pin` takes a private copy of them
/// before any may.
class Members {
public:
    explicit Members(nb::handle list) : list_(nb::borrow(list)) {
        exact_ = PyList_CheckExact(list.ptr()) || PyTuple_CheckExact(list.ptr());
        if (exact_) read(list_);
    }

    /// Holds the elements, for comparisons that may run Python code. The list is read afresh:
    /// code run since the elements were read (a collection's callbacks, before 3.12) may have
    /// changed it, so everything known of them is learnt again from the copy.
    void pin() {
        if (!exact_ || pinned_.is_valid()) return;
        pinned_ = checked(PySequence_List(list_.ptr()));
        read(pinned_);
    }

    /// Whether the list is read in place: an exact list or tuple.
    bool plain_candidate() const { return exact_; }

    /// `item in list` by identity alone (a true answer is the answer).
    bool has_identical(nb::handle item) const { return exact_ && ids_.contains(item.ptr()); }

    /// Whether every element is plain data (then `==` against plain items is an equivalence).
    bool plain() {
        index();
        return exact_ && !any_other_;
    }

    bool has(nb::handle item, bool item_plain, Py_hash_t item_hash) {
        if (!exact_) return contains(list_, item);
        if (ids_.contains(item.ptr())) return true;
        if (!item_plain) return scan(item);
        index();
        // Equal plain values hash alike: only the elements of that hash, and the elements that
        // are not plain data, can be equal to the item.
        const uint64_t hash = (uint64_t) item_hash;
        auto at = std::lower_bound(sorted_.begin(), sorted_.end(), hash_order(hash),
                                   [](const Hashed &e, uint32_t order) { return hash_order(e.hash) < order; });
        for (; at != sorted_.end() && hash_order(at->hash) == hash_order(hash); ++at)
            if (at->hash == hash && same(items_[at->index], item)) return true;
        return any_other_ && scan_others(item);
    }

    /// `has` for many plain items at once, sorted by hash (`queries`); clears `present[i]` of
    /// each item i missing from the list. The walk goes along both sorted sequences.
    void mark_missing(const std::vector<Hashed> &queries, const std::vector<PyObject *> &items,
                      std::vector<bool> &present) {
        index();
        auto at = sorted_.begin();
        for (const Hashed &q : queries) {
            if (!present[q.index]) continue;
            PyObject *item = items[q.index];
            if (ids_.contains(item)) continue;
            while (at != sorted_.end() && hash_order(at->hash) < hash_order(q.hash)) ++at;
            bool found = false;
            for (auto run = at; !found && run != sorted_.end() && hash_order(run->hash) == hash_order(q.hash); ++run)
                found = run->hash == q.hash && same(items_[run->index], item);
            if (!found && any_other_) found = scan_others(item);
            if (!found) present[q.index] = false;
        }
    }

private:
    /// Reads the elements of `list` (an exact list or tuple) in place, and forgets what was
    /// learnt of any read before.
    void read(nb::handle list) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(list.ptr());
        PyObject **items = PySequence_Fast_ITEMS(list.ptr());
        items_.assign(items, items + n);
        ids_ = IdentitySet();
        ids_.prepare(items, (size_t) n);
        for (PyObject *item : items_) ids_.insert(item);
        indexed_ = any_other_ = false;
        sorted_.clear();
        plain_.clear();
    }
    bool scan_others(nb::handle item) {
        for (size_t i = 0; i < items_.size(); ++i)
            if (!plain_[i] && same(items_[i], item)) return true;
        return false;
    }
    static bool same(PyObject *element, nb::handle item) {
        int r = PyObject_RichCompareBool(element, item.ptr(), Py_EQ);
        if (r < 0) fail();
        return r != 0;
    }
    bool scan(nb::handle item) {
        for (PyObject *element : items_)
            if (same(element, item)) return true;
        return false;
    }
    void index() {
        if (indexed_ || !exact_) return;
        indexed_ = true;
        plain_.assign(items_.size(), false);
        sorted_.reserve(items_.size());
        for (size_t i = 0; i < items_.size(); ++i) {
            if (i + 16 < items_.size()) prefetch_object(items_[i + 16]);
            if (i + 8 < items_.size()) prefetch_table(items_[i + 8]);
            if (i + 4 < items_.size()) prefetch_values(items_[i + 4]);
            Py_hash_t h;
            if (!plain_hash(items_[i], h, 0)) {
                any_other_ = true;
                continue;
            }
            plain_[i] = true;
            sorted_.push_back(Hashed{(uint64_t) h, i});
        }
        sort_by_hash(sorted_);
    }

    nb::object list_, pinned_;
    bool exact_ = false, indexed_ = false, any_other_ = false;
    std::vector<PyObject *> items_; // the list's elements: held by it (or by `pinned_`)
    IdentitySet ids_;
    std::vector<Hashed> sorted_; // the plain elements by hash
    std::vector<bool> plain_;
};

nb::object intersect_rest(nb::handle lists, nb::object result, nb::handle full, std::vector<Members> *known = nullptr);

/// A new list of `items`, borrowed from objects that nothing has changed since they were read.
/// The items are taken before the list is made: making it may start a collection (before 3.12),
/// whose callbacks and finalizers could release what is only borrowed.
nb::object list_from(const std::vector<PyObject *> &items) {
    for (PyObject *item : items) Py_INCREF(item);
    PyObject *list = PyList_New((Py_ssize_t) items.size());
    if (!list) {
        for (PyObject *item : items) Py_DECREF(item);
        fail();
    }
    for (size_t i = 0; i < items.size(); ++i) PyList_SET_ITEM(list, (Py_ssize_t) i, items[i]);
    return nb::steal(list);
}

/// `lists[1:]`, each list held: the lists after the first, read to the end before any is looked
/// into (reading them may run the caller's code).
std::vector<nb::object> later_lists(nb::handle lists) {
    std::vector<nb::object> later;
    nb::object rest = slice_from(lists, 1);
    Iter iter(rest);
    nb::object list;
    while (iter.next(list)) later.push_back(list);
    return later;
}

nb::object distinct_list(const std::vector<PyObject *> &items) {
    if (items.size() < 2) return list_from(items);
    IdentitySet seen;
    seen.prepare(items.data(), items.size());
    std::vector<PyObject *> distinct;
    distinct.reserve(items.size());
    for (PyObject *item : items)
        if (seen.insert(item)) distinct.push_back(item);
    return list_from(distinct);
}

/// `_unhashable_intersection`. Sets `pure` when no Python code ran (every comparison was
/// between plain data, or none was needed), so that the answer is the same for the same lists.
nb::object intersection_impl(const Env &env, nb::handle lists, bool *pure = nullptr) {
    if (pure) *pure = false;
    if (!truth(lists)) return new_list();
    nb::object first = get_index(lists, 0);
    nb::object full = checked(PySlice_New(nullptr, nullptr, nullptr));
    const bool own_remove_step = env.own(own_remove);
    if (!own_remove_step || !PyList_CheckExact(first.ptr())) {
        nb::object copy = checked(PyObject_GetItem(first.ptr(), full.ptr()));
        return intersect_rest(lists, call_remove(env, copy), full);
    }

    // The class's own de-duplication of the copy `first[:]`: its distinct objects, read in
    // place. The copy holds them whatever the code run later (the caller's lists, a collection)
    // does to the first list; nothing else can reach the copy.
    nb::object copy = checked(PyList_GetSlice(first.ptr(), 0, PY_SSIZE_T_MAX));
    const Py_ssize_t n = PyList_GET_SIZE(copy.ptr());
    std::vector<PyObject *> distinct;
    {
        IdentitySet seen;
        seen.prepare(PySequence_Fast_ITEMS(copy.ptr()), (size_t) n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *item = PyList_GET_ITEM(copy.ptr(), i);
            if (seen.insert(item)) distinct.push_back(item);
        }
    }
    // The answer when every distinct item stays: the copy itself when it has no repeats.
    auto all_distinct = [&]() { return (size_t) n == distinct.size() ? copy : list_from(distinct); };
    if (PyList_CheckExact(lists.ptr()) && PyList_GET_SIZE(lists.ptr()) == 1) {
        if (pure) *pure = true;
        return all_distinct(); // nothing to intersect
    }
    // The later lists, all read (which may run Python code) before any of them is looked into;
    // from here to the answer, no Python code runs for exact lists and tuples of plain data.
    std::vector<nb::object> later = later_lists(lists);
    std::vector<Members> others;
    others.reserve(later.size());
    for (auto &list : later) others.emplace_back(list);
    // For anything else the comparisons below may run code, so the items are held from here on.
    bool exact = true;
    for (auto &members : others) exact = exact && members.plain_candidate();
    if (!exact) return intersect_rest(lists, all_distinct(), full, &others);

    // An item found by identity in every later list stays; only the others need equality.
    std::vector<size_t> missing;
    for (size_t i = 0; i < distinct.size(); ++i)
        for (auto &members : others)
            if (!members.has_identical(distinct[i])) {
                missing.push_back(i);
                break;
            }
    if (missing.empty()) {
        if (pure) *pure = true;
        return all_distinct();
    }

    // Over plain data `==` is an equivalence, and the result is then exactly the items that
    // every later list contains: equal items stay or leave together. An item that every later
    // list holds itself is never taken out: anything equal to it is in every list too.
    std::vector<Py_hash_t> hashes(distinct.size(), 0);
    bool all_plain = true;
    for (size_t m = 0; m < missing.size() && all_plain; ++m) {
        if (m + 16 < missing.size()) prefetch_object(distinct[missing[m + 16]]);
        if (m + 8 < missing.size()) prefetch_table(distinct[missing[m + 8]]);
        if (m + 4 < missing.size()) prefetch_values(distinct[missing[m + 4]]);
        all_plain = plain_hash(distinct[missing[m]], hashes[missing[m]], 0);
    }
    for (auto &members : others) all_plain = all_plain && members.plain();
    if (!all_plain) return intersect_rest(lists, all_distinct(), full, &others);
    std::vector<Hashed> queries;
    queries.reserve(missing.size());
    for (size_t i : missing) queries.push_back(Hashed{(uint64_t) hashes[i], i});
    sort_by_hash(queries);
    std::vector<bool> keep(distinct.size(), true);
    for (auto &members : others) members.mark_missing(queries, distinct, keep);
    std::vector<PyObject *> kept;
    kept.reserve(distinct.size());
    for (size_t i = 0; i < distinct.size(); ++i)
        if (keep[i]) kept.push_back(distinct[i]);
    if (pure) *pure = true;
    return kept.size() == (size_t) n ? copy : list_from(kept);
}

/// The intersection as the interpreter runs it, over the de-duplicated first list `result`:
/// each item missing from a later list takes out of the result the first element that is it or
/// equals it, as often as it is missing. `known` are the later lists, when already read.
nb::object intersect_rest(nb::handle lists, nb::object result, nb::handle full, std::vector<Members> *known) {
    std::vector<Members> fresh;
    if (!known) {
        std::vector<nb::object> later = later_lists(lists);
        fresh.reserve(later.size());
        for (auto &list : later) fresh.emplace_back(list);
        known = &fresh;
    }
    for (auto &members : *known) members.pin();
    if (known->empty()) return result;
    nb::object snapshot = checked(PyObject_GetItem(result.ptr(), full.ptr()));
    Iter iter(snapshot);
    nb::object item;
    while (iter.next(item)) {
        Py_hash_t h = 0;
        bool plain = plain_hash(item.ptr(), h, 0);
        for (auto &members : *known)
            if (!members.has(item, plain, h) && contains(result, item))
                call_method(result, GLUE_NAME("remove"), {item});
    }
    return result;
}


} // namespace velmo_objects
