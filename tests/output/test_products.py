"""The published products as their readers see them: the CF checker, xarray, run.json and the figure."""
import dataclasses
import gzip
import json
import tracemalloc
import warnings
from datetime import UTC, datetime
from pathlib import Path

import numpy as np
import pytest
from test_velocity import IMAGE1, IMAGE2, PIXEL, georeferenced_field, params, write_geotiff

import talmek_track
from talmek_track.products.velocity import OUTLIER, fill_field, strain_field, vector_field

pytest.importorskip("rasterio")
xr = pytest.importorskip("xarray")
pytest.importorskip("rioxarray")

DATA = Path(__file__).resolve().parents[1] / "data"
JULY, AUGUST = datetime(2024, 7, 1, tzinfo=UTC), datetime(2024, 8, 12, tzinfo=UTC)

#: Attributes of every kind a step of a run may record; all must reach every file.
ODD_ATTRS = {"step_ratio": 0.31, "step_count": np.int64(412), "step_method": "mask", "step_applied": True,
             "step_note": None, "step shift/extra": {"a": [1, 2]}}


def plain_field(dates=None):
    p = params(2, 1.0, 0)
    grid = talmek_track.match_grid(IMAGE1, IMAGE2, p)
    return vector_field(grid.records, grid.status.shape, p, image_rows=IMAGE1.shape[0], dates=dates)


def kinds():
    return {"dated": lambda: georeferenced_field(attrs=ODD_ATTRS, stable_method="slow"),  # with vx_error
            "undated": lambda: georeferenced_field(dates=None),
            "plain": lambda: plain_field(),
            "plain dated": lambda: plain_field((JULY, AUGUST)),
            "filled with strain": lambda: strain_field(fill_field(georeferenced_field(stable_method="slow")))}


def cf_checker():
    try:
        from cfchecker.cfchecks import CFChecker
    except (ImportError, OSError) as e:  # cfunits loads libudunits2 when imported
        pytest.skip(f"could not import cfchecker (pip install cfchecker; apt-get install libudunits2-0): {e}")
    return CFChecker


def cf_problems(path, tables):
    """The CF checker's errors and warnings on the NetCDF at ``path`` (tables: a folder to unpack
    the standard-name table into); every table is local, so the checker reaches no network."""
    CFChecker = cf_checker()
    table = Path(tables) / "cf-standard-name-table.xml"
    table.write_bytes(gzip.decompress((DATA / "cf-standard-name-table.xml.gz").read_bytes()))
    checker = CFChecker(cfStandardNamesXML=str(table), cfAreaTypesXML=str(DATA / "cf-area-type-table.xml"),
                        cfRegionNamesXML=str(DATA / "cf-region-names.xml"), silent=True)
    checker.checker(str(path))
    totals = checker.get_total_counts()
    messages = [m for m in checker.all_messages if m.startswith(("ERROR", "FATAL", "WARN"))]
    return totals["FATAL"] + totals["ERROR"] + totals["WARN"], messages


@pytest.mark.parametrize("kind", list(kinds()))
def test_cf_checker_finds_no_error(kind, tmp_path):
    from talmek_track.output.netcdf import write_netcdf

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        write_netcdf(tmp_path / "vectors.nc", kinds()[kind]())
    count, messages = cf_problems(tmp_path / "vectors.nc", tmp_path)
    assert count == 0, messages


@pytest.mark.parametrize("dates", [(JULY, AUGUST), (AUGUST, JULY)], ids=["forward", "backward"])
def test_netcdf_reads_back_as_a_time_series(dates, tmp_path):
    from talmek_track.output.netcdf import write_netcdf

    write_netcdf(tmp_path / "a.nc", georeferenced_field(dates=dates, attrs=ODD_ATTRS))
    later = georeferenced_field(dates=(datetime(2024, 8, 12, tzinfo=UTC), datetime(2024, 9, 23, tzinfo=UTC)))
    write_netcdf(tmp_path / "b.nc", later)
    with xr.open_dataset(tmp_path / "a.nc", decode_coords="all") as ds:
        assert ds["time"].values == np.datetime64("2024-07-22T00:00")
        assert ds["time_bnds"].values.tolist() == np.array(["2024-07-01", "2024-08-12"], "datetime64[ns]").tolist()
        assert ds["vx"].attrs["standard_name"] == "land_ice_surface_x_velocity"
        assert ds["vy"].attrs["standard_name"] == "land_ice_surface_y_velocity"
        assert ds["v"].attrs["units"] == "m/Julian_year" and ds["dx"].attrs["units"] == "1"
        assert all(var.encoding["grid_mapping"] == "spatial_ref" for var in ds.data_vars.values() if var.ndim == 2)
        assert ds.attrs["acquisition_date_img1"] == dates[0].isoformat() and ds.attrs["date_dt"] == ds.attrs["dt_days"]
        assert ds.attrs["step_ratio"] == 0.31 and ds.attrs["step_count"] == 412
        assert ds.attrs["step_applied"] == "true" and json.loads(ds.attrs["step_shift_extra"]) == {"a": [1, 2]}
        assert ds.attrs["stable_shift_method"] == "none" and ds.attrs["stable_shift_count"] == 0
        # the public granules' forms beside CF's
        assert ds.attrs["projection"] == "32633" and ds.attrs["author"] == "Talmek"
        assert ds["mapping"].attrs["spatial_epsg"] == 32633 and ds["mapping"].attrs["GeoTransform"]
        info = ds["img_pair_info"].attrs
        assert info["acquisition_date_img1"] == dates[0].strftime("%Y%m%dT%H:%M:%S.%f") and abs(info["date_dt"]) == 42.0
    with xr.open_mfdataset([tmp_path / "a.nc", tmp_path / "b.nc"], combine="nested", concat_dim="time",
                           data_vars="all", coords="different", compat="equals", decode_coords="all") as series:
        assert series["vx"].dims == ("time", "y", "x")
        assert series["time"].values.tolist() == np.array(["2024-07-22", "2024-09-02"], "datetime64[ns]").tolist()


def big_field(shape=(700, 600)):
    """A field on a grid over 512 points a side: random codes, speeds with gaps."""
    from rasterio.crs import CRS

    rng = np.random.default_rng(3)
    n = shape[0] * shape[1]
    status = rng.choice(np.array(sorted(talmek_track.output.dataset.STATUS_FLAGS), np.int32), n)
    vx = np.where(rng.random(n) < 0.2, np.nan, rng.normal(100.0, 30.0, n))
    values = {"vx": vx, "interp_mask": (rng.random(n) < 0.3).astype(np.float64)}
    return talmek_track.products.velocity.VectorField(
        np.zeros(0), shape, status, values, (10.0, 0.0, 500_000.0, 0.0, -10.0, 7_600_000.0),
        CRS.from_epsg(32633), "m", (JULY, AUGUST), 42.0)


def test_cog_overviews_keep_codes_and_average_values(tmp_path):
    import rasterio

    from talmek_track.output.geotiff import write_cog

    field = big_field()
    write_cog(tmp_path / "vectors.tif", field)
    codes = set(talmek_track.output.dataset.STATUS_FLAGS)
    vx = field.grid("vx")
    with rasterio.open(tmp_path / "vectors.tif") as ds:
        names = list(ds.descriptions)
        assert ds.overviews(1) == [2]
        assert ds.units[names.index("vx")] == "m/Julian_year"
        assert ds.tags(names.index("interp_mask") + 1)["flag_meanings"] == "measured interpolated"
    with rasterio.open(tmp_path / "vectors.tif", overview_level=0) as ds:
        status = ds.read(names.index("status") + 1)
        mask = ds.read(names.index("interp_mask") + 1)
        speed = ds.read(names.index("vx") + 1)
    assert status.shape == (350, 300) and set(np.unique(status).astype(int)) <= codes
    assert set(np.unique(mask)) == {0.0, 1.0}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        expected = np.nanmean(vx.reshape(350, 2, 300, 2), axis=(1, 3))
    np.testing.assert_allclose(speed, expected, rtol=1e-6)


def test_every_file_spells_each_unit_alike(tmp_path):
    import rasterio

    from talmek_track.output.geotiff import write_cog
    from talmek_track.output.netcdf import write_netcdf

    field = strain_field(fill_field(georeferenced_field(stable_method="slow")))
    write_cog(tmp_path / "vectors.tif", field)
    write_netcdf(tmp_path / "vectors.nc", field)
    with rasterio.open(tmp_path / "vectors.tif") as ds:
        tif = {name: unit or "" for name, unit in zip(ds.descriptions, ds.units)}
    with xr.open_dataset(tmp_path / "vectors.nc") as ds:
        nc = {name: ds[name].attrs.get("units", "") for name in tif}
        assert ds["x"].attrs["units"] == "m" and ds["interp_mask"].attrs["flag_meanings"] == "measured interpolated"
    assert tif == nc
    assert (nc["vx"], nc["dx_map"], nc["dx"], nc["exx"], nc["interp_mask"]) == (
        "m/Julian_year", "m", "1", "Julian_year-1", "1")


def test_cog_tags_hold_every_attribute(tmp_path):
    import rasterio

    from talmek_track.output.geotiff import write_cog

    write_cog(tmp_path / "vectors.tif", georeferenced_field(attrs=ODD_ATTRS, stable_method="slow"))
    with rasterio.open(tmp_path / "vectors.tif") as ds:
        tags = ds.tags()
    assert tags["step_ratio"] == "0.31" and tags["step_count"] == "412"
    assert tags["step_method"] == "mask" and tags["step_note"] == "null"
    assert tags["stable_shift_method"] == "slow" and float(tags["stable_shift_dx"]) == pytest.approx(-2, abs=0.1)
    assert tags["source"].startswith("Talmek ")


def test_run_json_records_the_run(tmp_path):
    a, b = tmp_path / "a.tif", tmp_path / "b.tif"
    write_geotiff(a, IMAGE1, {"TIFFTAG_DATETIME": "2024:07:01 00:00:00"})
    write_geotiff(b, IMAGE2, {"ACQUISITION_DATE": "2024-08-12"})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = talmek_track.track_files(a, b, tmp_path / "out", margin=12, step=24)
    assert tmp_path / "out" / "run.json" in result.paths
    record = json.loads((tmp_path / "out" / "run.json").read_text())
    assert record["version"] == talmek_track.output.dataset.talmek_version()
    assert record["inputs"] == {"image1": str(a), "image2": str(b)}
    assert record["dates"]["dt_days"] == 42.0 and record["dates"]["image2"].startswith("2024-08-12")
    assert record["params"]["chipwidth"] == 32 and record["params"]["hoffset"] == 12
    assert record["params"]["col_interval"] == 24 and record["image"]["crs"] == "EPSG:32633"
    assert record["options"]["margin"] == [12, 12] and record["options"]["prefilter"] == "wallis:15"
    assert record["options"]["dates"] is None and record["options"]["formats"] is None
    assert record["attrs"] == result.vector_field.attrs
    assert sum(record["counts"].values()) == len(result.records)


def test_run_record_takes_values_json_has_no_form_for_and_hides_credentials():
    from talmek_track.output.writers import run_record

    field = georeferenced_field(attrs={**ODD_ATTRS, "spread": np.float32(np.nan), "when": JULY,
                                       "path": Path("/x"), "shape": np.array([1, 2])})
    p = params(2, PIXEL, IMAGE1.shape[0])
    signed = "/vsicurl/https://user:secret@example.org/b.tif?X-Amz-Signature=abc"
    grid = talmek_track.grid_arrays(field.records, field.shape, p)
    options = talmek_track.TrackOptions(stable=signed, mask1=signed, mask2=np.zeros((2, 2), bool))
    result = talmek_track.TrackResult("a", signed, field.records, grid, p, IMAGE1.shape, vector_field=field,
                                      options=options)
    record = json.loads(json.dumps(run_record(result), allow_nan=False))
    assert record["inputs"]["image2"] == "/vsicurl/https://example.org/b.tif?…"
    assert record["options"]["stable"] == record["options"]["mask1"] == record["inputs"]["image2"]
    assert "secret" not in json.dumps(record)
    attrs = record["attrs"]
    assert attrs["spread"] is None and attrs["when"] == JULY.isoformat() and attrs["shape"] == [1, 2]
    assert attrs["step shift/extra"] == {"a": [1, 2]} and attrs["step_note"] is None


def with_preview(result, path):
    preview, step = talmek_track.sources.readers.open_source(path).preview(2000)
    return dataclasses.replace(result, preview=preview, preview_step=step)


def drawn(monkeypatch, tmp_path, result):
    """The figure write_plot draws for ``result``, kept for a look at what it shows."""
    from matplotlib.figure import Figure

    from talmek_track.output.writers import write_plot

    figures = []
    save = Figure.savefig
    monkeypatch.setattr(Figure, "savefig", lambda self, *a, **k: (figures.append(self), save(self, *a, **k))[1])
    tracemalloc.start()
    try:
        assert write_plot(tmp_path, result) == [tmp_path / "vectors.png"]
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return figures[0], peak


@pytest.mark.parametrize("kind, dates, xlabel, colour, south", [
    ("geo", "2024-07-01,2024-08-12", "easting (m), EPSG:32633", "speed (m/yr)", -1),  # northing up
    ("geo", None, "easting (m), EPSG:32633", "displacement (m)", -1),
    ("plain", None, "column (pixels)", "displacement (px)", 1),  # rows down
])
def test_figure_shows_the_field_in_map_units(monkeypatch, tmp_path, kind, dates, xlabel, colour, south):
    pytest.importorskip("matplotlib")
    a, b = tmp_path / "a.tif", tmp_path / "b.tif"
    if kind == "geo":
        write_geotiff(a, IMAGE1)
        write_geotiff(b, IMAGE2)
    else:
        import tifffile

        tifffile.imwrite(a, IMAGE1)
        tifffile.imwrite(b, IMAGE2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = talmek_track.track_files(a, b, margin=12, step=8, dates=dates, prefilter="none")
    result.vector_field.status[np.flatnonzero(result.vector_field.status == 1)[:5]] = OUTLIER
    result = with_preview(result, a)
    fig, peak = drawn(monkeypatch, tmp_path, result)
    ax, bar = fig.axes
    assert ax.get_xlabel() == xlabel and bar.get_ylabel() == colour
    assert ("2024-07-01 to 2024-08-12 (42 days)" in ax.get_title()) == (dates is not None)
    (quiver,) = [c for c in ax.collections if hasattr(c, "U")]
    # Features move 2 columns west and 3 rows south from image 1 to image 2.
    assert np.median(quiver.U) < 0 and np.median(quiver.V) * south > 0
    assert any("outlier (5)" == t.get_text() for t in ax.get_legend().get_texts())
    assert peak < 40e6, peak


def test_figure_marks_unmatched_points_where_they_are(monkeypatch, tmp_path):
    pytest.importorskip("matplotlib")
    import tifffile

    image1 = IMAGE1.copy()
    image1[image1 == 0] = 1
    image1[100:140, 100:140] = 0  # missing pixels, never matched: their records hold zeros
    tifffile.imwrite(tmp_path / "a.tif", image1)
    tifffile.imwrite(tmp_path / "b.tif", np.maximum(IMAGE2, 1))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = talmek_track.track_files(tmp_path / "a.tif", tmp_path / "b.tif", margin=12, step=8,
                                          prefilter="none", nodata=0)
    result = with_preview(result, tmp_path / "a.tif")
    assert (result.records["active"] == talmek_track.Status.nodata).sum() >= 9
    fig, _ = drawn(monkeypatch, tmp_path, result)
    (marks,) = [c for c in fig.axes[0].collections if c.get_label().startswith("no vector")]
    x, y = marks.get_offsets().T
    assert np.count_nonzero((x > 80) & (x < 160) & (y > 80) & (y < 160)) >= 9
    assert not np.any((x == 0) & (y == 0))
