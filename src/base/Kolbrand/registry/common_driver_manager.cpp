// The class table of CommonDriverManager; the operations live in drivers.cpp,
// front_objects.cpp and active_masters.cpp.
#include "base/Kolbrand/registry/registry.hpp"

namespace kolbrand {

// Builds the registry class. Each method entry gives a Python name and parameter list to one
// function in the registry namespace, and that function unpacks exactly that many arguments with
// call.args<N>(). For example, removeBaseDriver takes three: self, drvType and force. Changing a
// parameter list therefore means changing the matching unpack too.
ClassSpec commonDriverManagerClass() {
  namespace r = registry;
  // frontLogger reads iodd only from the defining class, so an instance attribute of that name
  // never turns logging on. __init__ must run before any other method, because it creates the
  // eight table dicts they all read. Each force parameter defaults to False, and removeBaseDriver
  // passes its own force unchanged to removeMasterDriver. The Python name _getPort is bound to
  // registry::getPort.
  return ClassSpec("CommonDriverManager", {"object"}, "Manager for commonly used drivers.")
      // The front object sets itself here before it creates drivers; the
      // registry logs only while it is set.
      .attr("iodd", py::none())
      .method("__init__", "self", r::init)
      // Base drivers and master drivers.
      .method("checkBaseDriverActive", "self, drvType", r::checkBaseDriverActive,
              "Check if a base driver of this type is registered.")
      .method("getBaseDrivers", "self", r::getBaseDrivers, "Get live view of all registered base drivers.")
      .method("getBaseDriver", "self, drvType", r::getBaseDriver, "Get registered base driver.")
      .method("addBaseDriver", "self, drv", r::addBaseDriver, "Register base driver.")
      .method("removeBaseDriver", "self, drvType, force=False", r::removeBaseDriver,
              "Remove base driver with all its master drivers.")
      .method("getDriverAddresses", "self, drvType", r::getDriverAddresses,
              "Get addresses of the master drivers of a base driver type.")
      .method("getActiveDriverAddresses", "self, drvType", r::getActiveDriverAddresses,
              "Get addresses of the active masters of a base driver type.")
      .method("getMasterAddresses", "self", r::getMasterAddresses, "Get list of all master addresses.")
      .method("getMasterDrivers", "self", r::getMasterDrivers, "Get list of all master drivers.")
      .method("getMasterDriver", "self, address", r::getMasterDriver, "Get master driver.")
      .method("checkMasterDriver", "self, address", r::checkMasterDriver, "Check if master is registered.")
      .method("addMasterDriver", "self, address, drv", r::addMasterDriver, "Register master driver.")
      .method("removeMasterDriver", "self, address, force=False", r::removeMasterDriver, "Remove master driver.")
      // The front package's master objects and connected devices.
      .method("getIoddMaster", "self, baseType, address", r::getIoddMaster, "Get IoddMaster object.")
      .method("getIoddMasters", "self", r::getIoddMasters, "Get list of all IoddMaster objects.")
      .method("addIoddMaster", "self, master", r::addIoddMaster, "Register IoddMaster object.")
      .method("removeIoddMaster", "self, master", r::removeIoddMaster, "Remove IoddMaster object.")
      .method("addConnectedDev", "self, aName, aDev", r::addConnectedDev, "Register connected device.")
      .method("getConnectedDev", "self, aName", r::getConnectedDev, "Get connected device.")
      .method("getConnectedDevs", "self", r::getConnectedDevs, "Get list of all connected devices.")
      .method("getConnectedDevPorts", "self, address=None", r::getConnectedDevPorts,
              "Get list of (address, port) keys of connected devices.")
      .method("removeConnectedDev", "self, aName", r::removeConnectedDev, "Remove connected device.")
      // Active masters and their port drivers.
      .method("getActiveMasterAddresses", "self", r::getActiveMasterAddresses,
              "Get list of all active master addresses.")
      .method("getActiveMasterDrivers", "self", r::getActiveMasterDrivers, "Get list of all active master drivers.")
      .method("getActiveMasterDriver", "self, address", r::getActiveMasterDriver, "Get active master driver.")
      .method("checkActiveMasterDriver", "self, address", r::checkActiveMasterDriver,
              "Check if active master is registered.")
      .method("addActiveMasterDriver", "self, address, drv", r::addActiveMasterDriver,
              "Register active master driver.")
      .method("removeActiveMasterDriver", "self, address, force=False", r::removeActiveMasterDriver,
              "Remove active master driver.")
      .method("addPort", "self, address, port, drv", r::addPort, "Add port.")
      .method("getPorts", "self, address", r::getPorts, "Get ports.")
      .method("checkActivePorts", "self, address, port", r::checkActivePorts, "Check if port(s) are registered.")
      .method("getPortDriver", "self, address, port", r::getPortDriver, "Get port driver.")
      .method("getPortDrivers", "self, address=None", r::getPortDrivers, "Get port drivers.")
      .method("removePort", "self, address, port, force=False", r::removePort,
              "Remove port.\n"
              "\n"
              "        Args:\n"
              "            address: master address\n"
              "            port: port number\n"
              "            force (bool or None): None when the port driver unregisters\n"
              "                itself from its own disconnect (it is not asked or\n"
              "                disconnected); False refuses a connected port driver;\n"
              "                True disconnects a connected port driver first.\n"
              "        ")
      .method("_getPort", "self, address, port", r::getPort, "Get port data.");
}

}  // namespace kolbrand
