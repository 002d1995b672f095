// The IO-Link vendor-ID table: the consortium's published XML file, read from
// the copy beside the package and from the user's copy, loaded on first use
// into class attributes of IoddMasterDriver that every driver of the process
// shares, looked up by vendor id, and updated by download.
//
// The state is the class's own: `_vendors` (id to name; empty until loaded,
// None when no copy was found), `_vendorsVersion`, `_vendorUrl` (whose last
// path segment names every copy) and `_userDir`. Every operation replaces
// `_vendors` by assigning a whole value and never changes a loaded table in
// place, so a lookup on another thread sees the old table or the new one.
#pragma once

#include "base/_Zentrope/_Zentrope.hpp"

namespace zentrope::master {

// IoddMasterDriver static members
py::object clearVendorList(Call& call);
py::object readVendorList(Call& call);
py::object readVendorListEx(Call& call);
py::object deleteUserVendorList(Call& call);
py::object updateVendorList(Call& call);

// IoddBaseDriver._vidToStr
py::object vidToStr(Call& call);

}  // namespace zentrope::master
