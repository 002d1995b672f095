// The web commands of a Balluff master: naming it, logging in and out,
// rebooting it and clearing its log, each a form posted to its web server.
//
// Every command checks the HTTP status: a server that refuses a form (an
// unknown page, a missing login, a server error) must not look like a
// command carried out. The login password and the reboot's credentials
// appear in no message and no log line.
#include "base/_Zentrope/balluff/balluff.hpp"

namespace zentrope::tmg::balluff {
namespace {

constexpr long kHttpOk = 200;

py::object commandsMaster(py::handle commands) { return commands.attr(PYC_NAME("_master")); }

// "<failure>: <reason> (<status>)" unless the server answered 200.
void requireOk(const Call& call, py::handle response, const char* failure) {
  py::object status = response.attr(PYC_NAME("status"));
  if (status.equal(py::int_(kHttpOk))) return;
  py::str text = py::str("{}: {} ({})").format(failure, py::str(response.attr(PYC_NAME("reason"))), py::str(status));
  raiseDriverException(call, text);
}

// The form posted through the driver's raw post, its status checked; the
// reply as lines (strict UTF-8, as the driver's `_postHtml` reads it).
py::object post(const Call& call, py::handle driver, const char* path, py::handle data, const char* failure) {
  py::object response = driver.attr(PYC_NAME("_postHtmlRaw"))(path, data);
  requireOk(call, response, failure);
  return bodyLines(call, py::str(path), response.attr(PYC_NAME("data")));
}

}  // namespace

py::object configNames(Call& call) {
  auto [self, name, location, contact] = call.args<4>();
  py::object driver = commandsMaster(self);
  py::dict form;
  form["ModuleDesc"] = name;
  form["ModuleLoca"] = location;
  form["ModuleCont"] = contact;
  py::object info = driver.attr(PYC_NAME("_masterInfo"));
  if (info.is_none() || !pyclass::truthy(info)) info = driver.attr(PYC_NAME("getMasterInfo"))();
  for (const auto& [infoKey, field] : kMasterNameFields) {
    py::str key(field);
    if (form[key].is_none()) form[key] = info[py::str(infoKey)];
  }
  post(call, driver, "/config.htm", form, "Config names failed");
  return py::none();
}

py::object login(Call& call) {
  auto [self, password] = call.args<2>();
  py::object driver = commandsMaster(self);
  if (!passwordEncodes(password))
    raiseDriverException(call, py::str("Login failed: the password is not UTF-8 text, which the login form cannot carry"));
  py::dict form;
  form["Password"] = password;
  py::object lines = post(call, driver, "/user.htm", form, "Login failed");

  py::object key = findItem(driver, lines, kLoginResultKey);
  py::object message = py::str("unknown result");
  if (py::len(key) == 1) {
    py::object caseText = framework::fill("case \"%s\"", key);
    message = findItem(driver, lines, kLoginMessage, caseText);
  }
  if (!message.equal(py::str(kLoginSucceeded))) raiseDriverException(call, framework::fill("Login failed: %s", message));
  return py::none();
}

py::object logout(Call& call) {
  auto [self] = call.args<1>();
  post(call, commandsMaster(self), "/user.htm", py::str("Logout=Logout"), "Logout failed");
  return py::none();
}

py::object reboot(Call& call) {
  auto [self, user, password] = call.args<3>();
  py::object response =
      commandsMaster(self).attr(PYC_NAME("_postHtmlRaw"))("/reset", "cnf=true", py::make_tuple(user, password));
  requireOk(call, response, "Reboot failed");
  return py::none();
}

py::object clearLog(Call& call) {
  auto [self] = call.args<1>();
  post(call, commandsMaster(self), "/intf.jsn", py::str("command=ClearLog"), "Clear log failed");
  return py::none();
}

}  // namespace zentrope::tmg::balluff
