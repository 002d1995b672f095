"""Driver options: merging a dictionary or a list of them for one or more
driver types, and changing one driver type's section in place."""
import pytest


class Named:
    """A driver selector that is not a text: answers driverName()."""

    def __init__(self, name):
        self.name = name

    def driverName(self):
        return self.name


GENERAL_AND_BOTH_SPELLINGS = {"general": {"timeout": 1}, "TMG-IP": {"timeout": 2}, "tmg-ip": {"timeout": 3}}

MERGES = [
    # (options, drivers, merged)
    (None, "TMG-IP", {}),
    ({}, "TMG-IP", {}),
    ([None, {}], ["TMG-IP", "Sim"], {}),
    (GENERAL_AND_BOTH_SPELLINGS, [], {}),
    (GENERAL_AND_BOTH_SPELLINGS, "TMG-IP", {"timeout": 3}),
    (GENERAL_AND_BOTH_SPELLINGS, ["TMG-IP"], {"timeout": 3}),
    (GENERAL_AND_BOTH_SPELLINGS, Named("TMG-IP"), {"timeout": 3}),
    (GENERAL_AND_BOTH_SPELLINGS, "Sim", {"timeout": 1}),
    ({"general": {"timeout": 1}, "TMG-IP": {"timeout": 2}}, "TMG-IP", {"timeout": 2}),
    ({"timeout": 5}, "TMG-IP", {}),
    ({"timeout": 5, "other": {"a": 1}}, ["TMG-IP", "Sim"], {}),
    # "general" is applied again in each driver's pass.
    ({"general": {"a": 1}, "TMG-IP": {"a": 2}}, ["TMG-IP", "Balluff"], {"a": 1}),
    ({"general": {"a": 1}, "balluff": {"a": 3}, "TMG-IP": {"a": 2, "b": 2}}, ["TMG-IP", "Balluff"],
     {"a": 3, "b": 2}),
    # A later entry overrides every earlier one, a later "general" included.
    ([{"general": {"a": 1}}, {"general": {"a": 2}}], "Sim", {"a": 2}),
    ([{"tmg-ip": {"a": 1}}, {"general": {"a": 2}}], "TMG-IP", {"a": 2}),
    ([{"general": {"a": 1, "b": 1}}, None, {"sim": {"b": 2}}], "Sim", {"a": 1, "b": 2}),
    # Only the lower-case form of the selector is derived; other spellings are ignored.
    ({"Tmg-Ip": {"a": 1}}, "TMG-IP", {}),
    ({"tmg-ip": {"a": 1}}, "Tmg-Ip", {"a": 1}),
    # A section may be a sequence of key/value pairs.
    ({"general": [("a", 1)]}, "Sim", {"a": 1}),
]


@pytest.mark.parametrize("options, drivers, merged", MERGES)
def test_get_driver_options_merges_sections(zm, options, drivers, merged):
    result = zm.IoddBaseDriver.getDriverOptions(options, drivers)
    assert type(result) is dict
    assert result == merged


class ClearingNamed(Named):
    """A selector whose driverName() empties the list it is in, which holds
    the only reference to it."""

    def __init__(self, name, home):
        super().__init__(name)
        self.home = home

    def driverName(self):
        self.home.clear()
        return self.name


@pytest.mark.parametrize("lists", ["drivers", "options"])
def test_merge_walks_its_own_copy_of_lists_that_a_driver_name_empties(zm, lists):
    drivers = []
    drivers.extend(ClearingNamed(name, drivers) for name in ("TMG-IP", "Sim", "Balluff"))
    options = [{"tmg-ip": {"a": 1}}, {"sim": {"b": 2}}, {"balluff": {"c": 3}}]
    if lists == "options":
        # The options list is emptied by the first name asked for.
        drivers[0].home = options
    assert zm.IoddBaseDriver.getDriverOptions(options, drivers) == {"a": 1, "b": 2, "c": 3}


def test_merge_shares_values_and_leaves_the_options_unchanged(zm):
    nested = {"deep": [1]}
    interfaces = ["127.0.0.1"]
    options = {"general": {"nested": nested}, "tmg-ip": {"interfaces": interfaces}}
    before = {"general": dict(options["general"]), "tmg-ip": dict(options["tmg-ip"])}
    merged = zm.IoddBaseDriver.getDriverOptions(options, "TMG-IP")
    assert merged["nested"] is nested and merged["interfaces"] is interfaces
    merged["interfaces"].append("127.0.0.2")
    assert options["tmg-ip"]["interfaces"] == ["127.0.0.1", "127.0.0.2"]
    merged["new"] = 1
    assert options == {"general": before["general"], "tmg-ip": {"interfaces": interfaces}}


def test_a_tuple_of_dictionaries_is_one_entry(zm):
    with pytest.raises(TypeError, match="^options must be a dict or a list of dicts, not tuple$"):
        zm.IoddBaseDriver.getDriverOptions(({"general": {"a": 1}},), "Sim")


def test_a_list_subclass_is_a_list_of_entries(zm):
    class Entries(list):
        pass

    options = Entries([{"general": {"a": 1}}, {"general": {"b": 2}}])
    assert zm.IoddBaseDriver.getDriverOptions(options, "Sim") == {"a": 1, "b": 2}


@pytest.mark.parametrize("options, drivers, error", [
    ([["general"]], "Sim", TypeError),              # a true entry that is no dictionary
    ("general", "Sim", TypeError),                  # options that are neither a dict nor a list
    ([{}, 5], "Sim", TypeError),
    ({"general": None}, "Sim", TypeError),          # a section that is None
    ({"sim": 5}, "Sim", TypeError),                 # a section that is no mapping
    ({"general": {"a": 1}}, [object()], AttributeError),  # a selector without driverName()
])
def test_get_driver_options_errors_come_from_the_objects(zm, options, drivers, error):
    with pytest.raises(error):
        zm.IoddBaseDriver.getDriverOptions(options, drivers)


def test_selectors_are_not_asked_while_no_entry_is_true(zm):
    assert zm.IoddBaseDriver.getDriverOptions([None, {}], [object()]) == {}


def test_entries_are_not_read_without_drivers(zm):
    assert zm.IoddBaseDriver.getDriverOptions([["not a dictionary"], 5], []) == {}


@pytest.mark.parametrize("options, selector, expected", [
    ({}, "TMG-IP", {"TMG-IP": {"timeout": 4}}),
    ({}, Named("TMG-IP"), {"TMG-IP": {"timeout": 4}}),
    ({"tmg-ip": {"x": 1}}, "TMG-IP", {"tmg-ip": {"x": 1, "timeout": 4}}),
    ({"TMG-IP": {"timeout": 1}, "tmg-ip": {"timeout": 2}}, "TMG-IP",
     {"TMG-IP": {"timeout": 4}, "tmg-ip": {"timeout": 2}}),
    ({"general": {"timeout": 1}}, "TMG-IP", {"general": {"timeout": 1}, "TMG-IP": {"timeout": 4}}),
])
def test_update_driver_options_changes_one_section(zm, options, selector, expected):
    assert zm.IoddBaseDriver.updateDriverOptions(options, selector, {"timeout": 4}) is None
    assert options == expected


def test_update_driver_options_changes_the_section_in_place(zm):
    section = {"x": 1}
    options = {"tmg-ip": section}
    zm.IoddBaseDriver.updateDriverOptions(options, "TMG-IP", {"timeout": 4})
    assert options["tmg-ip"] is section


@pytest.mark.parametrize("options", [None, [], ["TMG-IP"]])
def test_update_driver_options_needs_a_dictionary(zm, options):
    with pytest.raises(TypeError):
        zm.IoddBaseDriver.updateDriverOptions(options, "TMG-IP", {"timeout": 4})


def test_update_failing_after_creating_the_section_keeps_it(zm):
    options = {}
    with pytest.raises(TypeError):
        zm.IoddBaseDriver.updateDriverOptions(options, "TMG-IP", None)
    assert options == {"TMG-IP": {}}


@pytest.mark.parametrize("drvs", [None, "Sim", ["Sim", "Balluff"]])
def test_get_options_merges_for_the_drivers_own_type(base_driver_class, drvs):
    drv = base_driver_class()
    options = {"general": {"a": 1}, "fake": {"a": 2}, "sim": {"a": 3}, "Balluff": {"b": 1}}
    assert drv.getOptions(options, drvs) == {"a": 2}
    assert drv.getOptions([options, {"Fake": {"c": 1}}]) == {"a": 2, "c": 1}
