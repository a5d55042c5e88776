/*
 * Builds five made-up tracks with fixed ids, so each call returns an equal list. Artists are named
 * once and shared between items, and album names are filled in afterwards.
 */
#include "devstack/DemoPlaylist.h"

namespace devstack {

std::vector<FakeItem> demo_playlist() {
    const FakeArtist lanterns{"4dLw3kT9q2xVbN7sYp1aEr", "The Paper Lanterns"};
    const FakeArtist mira{"7hQz0cVn5RbT3wLk8mYdUs", "Mira Vale"};
    const FakeArtist harbor{"2kXp9sLm4NqW7eRt6yUiOa", "Harbor Lights Orchestra"};
    const FakeArtist juno{"5vBn8mQw2ErT4yUi7oPaSd", "Juno & the Night Shift"};
    const FakeArtist cass{"9aSdF3gH6jKl1zXc4vBnMq", "Cass Okafor"};
    std::vector<FakeItem> items = {
        FakeItem::track("3nF8kQ2mZx7LpR4tW9vYcE", "Neon Rain", 198000, lanterns),
        FakeItem::track("6yH1jK5lM3nB8vC2xZ7aQw", "Glass Orchard", 224000, mira),
        FakeItem::track("1qW4eR7tY0uI3oP6aS9dFg", "Lighthouse Waltz", 172000, harbor),
        FakeItem::track("8zX2cV5bN1mQ4wE7rT0yUi", "Midnight Arcade", 241000, juno, {juno, cass}),
        FakeItem::track("4hJ7kL0zX3cV6bN9mQ2wEr", "Salt and Ember", 205000, cass),
    };
    // Paired with items by index, so both lists must keep the same length and order: a track added
    // without an album here would make the loop read past the array.
    const char* albums[] = {"Streetlight Hymns", "Orchard Songs", "Tides & Towers", "After Hours", "Ember"};
    for (size_t i = 0; i < items.size(); ++i) items[i].album_name = albums[i];
    return items;
}

}  // namespace devstack
