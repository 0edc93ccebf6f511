"""Chart specifications of vorn_kt.

`vorn_kt.visualisation.chartspec` builds the Vega-Lite charts of class
entanglement that the run logger attaches to its records.
"""
