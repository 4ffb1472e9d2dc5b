/*
 * Checks that CRfcList keeps item pointers in the order they were added, grows its capacity in
 * steps of ten, and returns null for any index outside the used range. Name lookups use the free
 * RfcListItemName function for the item type, and only the search key is upper-cased before it is
 * compared. Removing an item shifts the later items down, Replace swaps an item in place, and the
 * list can be neither copied nor copy-assigned.
 */
#include "crfclist.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Minimal element type: the list needs only a name to search by.
struct Item {
    std::string name;
};
// Gives the list the name to match for an Item; the pointer refers into the item's own string, so
// the item must outlive every search.
CSTR RfcListItemName(const Item& item) { return item.name.c_str(); }

TEST(CRfcList, GrowsByTenAndKeepsOrder) {
    std::vector<std::unique_ptr<Item>> items;
    // Starts with zero capacity, so the first Add has to allocate.
    CRfcList<Item> list(0);
    EXPECT_EQ(list.GetSize(), 0);
    EXPECT_EQ(list.GetMaxSize(), 0);
    // 21 items cross two growth steps: the capacity is 10 for items 0 to 9, 20 for items 10 to 19,
    // and 30 at item 20.
    for (int i = 0; i < 21; ++i) {
        items.push_back(std::make_unique<Item>(Item{"I" + std::to_string(i)}));
        // The list holds only the raw pointer; the vector keeps ownership.
        list.Add(items.back().get());
        const int wantMax = i < 10 ? 10 : i < 20 ? 20 : 30;
        EXPECT_EQ(list.GetMaxSize(), wantMax) << i;
    }
    for (int i = 0; i < 21; ++i) EXPECT_EQ(list.GetAt(i), items[static_cast<size_t>(i)].get());
    // Both -1 and an index equal to the size fall outside the used slots and give null.
    EXPECT_EQ(list.GetAt(-1), nullptr);
    EXPECT_EQ(list.GetAt(list.GetSize()), nullptr);
    // RemoveAll empties the list but keeps the allocated capacity of 30.
    list.RemoveAll();
    EXPECT_EQ(list.GetSize(), 0);
    EXPECT_EQ(list.GetMaxSize(), 30);
    EXPECT_EQ(items[0]->name, "I0");  // items stay alive
}

TEST(CRfcList, SetAtAndSetSize) {
    Item a{"A"}, b{"B"}, p{"P"};
    CRfcList<Item> list(0);
    list.Add(&a);
    list.Add(&b);
    // Index 5 lies within capacity 10 but past the two used slots, so the size jumps to 6 and
    // slots 2 to 4 hold null.
    list.SetAt(5, &p);
    EXPECT_EQ(list.GetSize(), 6);
    for (int i = 2; i < 5; ++i) EXPECT_EQ(list.GetAt(i), nullptr);
    list.SetAt(10, &p);  // beyond the capacity: no change
    EXPECT_EQ(list.GetSize(), 6);
    list.SetSize(5);  // fewer slots than items in use: no change
    EXPECT_EQ(list.GetMaxSize(), 10);
    // Growing to 30 keeps every existing pointer at its index.
    list.SetSize(30);
    EXPECT_EQ(list.GetMaxSize(), 30);
    EXPECT_EQ(list.GetAt(0), &a);
    EXPECT_EQ(list.GetAt(5), &p);
}

TEST(CRfcList, FindUpperCasesOnlyTheKey) {
    Item field{"FIELD"}, mixed{"Field"}, other{"OTHER"};
    CRfcList<Item> list(0);
    list.Add(&mixed);
    list.Add(&other);
    list.Add(&field);
    // The index starts at a sentinel so the test can see that Find writes it.
    int index = -7;
    // The key is upper-cased to FIELD before matching, so it finds the item at index 2; the item
    // named Field never matches, because stored names are compared as they are.
    EXPECT_EQ(list.Find("field", &index), &field);
    EXPECT_EQ(index, 2);
    index = -7;
    EXPECT_EQ(list.Find("Field", &index), &field);  // the mixed-case item is never found
    // A miss returns null and leaves the index at 2, the value from the previous hit.
    EXPECT_EQ(list.Find("nothing", &index), nullptr);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(list["other"], &other);
    // Empty and null keys both give null.
    EXPECT_EQ(list[""], nullptr);
    EXPECT_EQ(list[static_cast<CSTR>(nullptr)], nullptr);
}

TEST(CRfcList, RemoveAndReplace) {
    Item a{"A"}, b{"B"}, c{"C"}, d{"D"};
    CRfcList<Item> list(0);
    list.Add(&a);
    list.Add(&b);
    list.Add(&c);
    // RemoveAt returns the removed pointer and shifts the later items down by one.
    EXPECT_EQ(list.RemoveAt(0), &a);
    EXPECT_EQ(list.GetSize(), 2);
    EXPECT_EQ(list.GetAt(0), &b);
    EXPECT_EQ(list.GetAt(1), &c);
    EXPECT_EQ(list.GetAt(2), nullptr);
    // Index 2 now equals the size, so nothing is removed.
    EXPECT_EQ(list.RemoveAt(2), nullptr);
    EXPECT_EQ(list.RemoveAt(-1), nullptr);
    // A name that is not present leaves the list unchanged and returns null.
    EXPECT_EQ(list.Replace("X", &d), nullptr);
    EXPECT_EQ(list.GetAt(0), &b);
    EXPECT_EQ(list.GetAt(1), &c);
    // Replace puts d into c's slot and hands back c.
    EXPECT_EQ(list.Replace("c", &d), &c);
    EXPECT_EQ(list.GetAt(1), &d);
    EXPECT_EQ(list.Remove("b"), &b);
    EXPECT_EQ(list.Remove("b"), nullptr);
    EXPECT_EQ(list.GetSize(), 1);
}

TEST(CRfcList, HasNoCopy) {
    // Checked at compile time.
    static_assert(!std::is_copy_constructible_v<CRfcList<Item>>);
    static_assert(!std::is_copy_assignable_v<CRfcList<Item>>);
}

}  // namespace
