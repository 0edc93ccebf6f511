// The run logger of a generate call and its step-record items.
#include "vorn_kt/support.hpp"

namespace py = pybind11;

// Defined in runlog_logger.cpp and runlog_items.cpp.
void register_logger(py::module_ &m);
void register_items(py::module_ &m);

PYBIND11_MODULE(runlog, m) {
    m.doc() =
        "The run logger of a `generate` call.\n"
        "\n"
        "`Logger` records every logged step of the runs: it writes the images and\n"
        "tables into vorn_files/ in the working directory (PNG and JSON files), logs\n"
        "them to Weights & Biases and the events service when those are set up, and\n"
        "builds the result table that `generate` returns. `VornFile` and `VornData`\n"
        "are the image and table items of its step records.";
    using namespace pybind11::literals;
    using vorn::imp;
    using vorn::from;
    // Each name bound here is read from the module at call time by the logger and the items, so
    // rebinding one afterwards changes what later calls use.
    m.attr("copy") = imp("copy");
    m.attr("os") = imp("os");
    m.attr("json") = imp("json");
    // Logger.update calls this to create vorn_files/ before each run.
    m.attr("makedirs") = from("os", "makedirs");
    m.attr("shutil") = imp("shutil");
    m.attr("Image") = imp("PIL.Image");  // `from PIL import Image`
    m.attr("wandb") = imp("wandb");
    // The events client that the logger builds when the user settings turn vorn_logging on.
    m.attr("VornLogger") = from("vorn_kt.utils.eventpost", "VornLogger");
    m.attr("get_labels") = from("vorn_kt.utils.utils", "get_labels");
    m.attr("normalise") = from("vorn_kt.utils.utils", "normalise");
    m.attr("calc_entanglement") = from("vorn_kt.utils.utils", "calc_entanglement");
    // These three are the chart functions that a "VEGA" VornData picks by its vega_preset.
    m.attr("entanglement_chart") = from("vorn_kt.visualisation.chartspec", "entanglement_chart");
    m.attr("entanglement_matrix") = from("vorn_kt.visualisation.chartspec", "entanglement_matrix");
    m.attr("entanglement_graph") = from("vorn_kt.visualisation.chartspec", "entanglement_graph");
    py::object np = imp("numpy");
    m.attr("np") = np;
    // The threshold applies to numpy for the whole process, so printed arrays are shown in full
    // rather than summarised.
    np.attr("set_printoptions")("threshold"_a = np.attr("inf"));
    // The registrations capture only the module's name and fetch these bindings on each call.
    register_logger(m);
    register_items(m);
}
