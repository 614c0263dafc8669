-- The production (ERP) database, as far as this program reads it: machines, production
-- plans, plan details and technologies, and fnJsonValue. Load into an empty database:
--   mariadb newcrm < db/erp_schema.sql

SET NAMES utf8mb4;

CREATE TABLE ct_machine (
  id INT NOT NULL AUTO_INCREMENT,
  number INT NOT NULL,
  type VARCHAR(50) NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uk_ct_machine_number (number)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE ct_plan (
  id INT NOT NULL AUTO_INCREMENT,
  date_time DATE NOT NULL,
  note VARCHAR(255) NULL,
  PRIMARY KEY (id),
  KEY ix_ct_plan_date (date_time)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE ct_technology (
  id INT NOT NULL AUTO_INCREMENT,
  batch_num VARCHAR(100) NOT NULL,
  parameters_json TEXT NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- up_nian / down_nian: upper and lower twist, 1 S, 2 Z, anything else none.
CREATE TABLE ct_plan_detail (
  id INT NOT NULL AUTO_INCREMENT,
  plan_id INT NOT NULL,
  machine_id INT NOT NULL,
  plan_action_technology_id INT NOT NULL,
  up_nian INT NULL,
  down_nian INT NULL,
  PRIMARY KEY (id),
  KEY ix_ct_plan_detail_plan (plan_id, machine_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

DELIMITER //

-- The value stored under a top-level key of a JSON object, as text (numbers and strings
-- alike); NULL when the key is missing or the text is not JSON.
CREATE FUNCTION fnJsonValue(p_json TEXT, p_key VARCHAR(100))
RETURNS VARCHAR(1000)
DETERMINISTIC
BEGIN
  IF p_json IS NULL OR p_key IS NULL OR NOT JSON_VALID(p_json) THEN
    RETURN NULL;
  END IF;
  RETURN JSON_VALUE(p_json, CONCAT('$."', REPLACE(REPLACE(p_key, '\\', '\\\\'), '"', '\\"'), '"'));
END //

DELIMITER ;
